/*
 * Chooses between a direct connection and a proxy for one target URL. proxyFor works on a snapshot
 * of the environment taken by fromProcess, picks a value by the target's scheme, then goes through
 * the reasons to connect directly: no value, a loopback host, a matching bypass entry. Only a
 * target that passes all of these gets the value parsed as a proxy URL. No state is kept between
 * calls.
 */
#include "frame/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace ov {
namespace {

std::string envFirst(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // A variable that is set but empty counts as unset, so the lower-case form still gets its turn.
  if (v && *v) return v;
  v = std::getenv(lower);
  return v ? v : "";
}

bool isLoopbackHost(std::string_view host) {
  if (equalFoldAscii(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// An IPv4 "a.b.c.d/n" entry matches addresses in that range.
bool matchesCidr(std::string_view entry, std::string_view host) {
  size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return false;
  in_addr net{}, addr{};
  if (inet_pton(AF_INET, std::string(entry.substr(0, slash)).c_str(), &net) != 1) return false;
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr) != 1) return false;
  int bits = std::atoi(std::string(entry.substr(slash + 1)).c_str());
  if (bits < 0 || bits > 32) return false;
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (ntohl(net.s_addr) & mask) == (ntohl(addr.s_addr) & mask);
}

bool bypassed(std::string_view noProxy, std::string_view host, std::string_view port) {
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string_view entry = trimSpace(
        noProxy.substr(start, comma == std::string_view::npos ? noProxy.npos : comma - start));
    // Moved on before the first continue, so that a skipped entry cannot stall the loop. After the
    // last entry it lies one past the size, which ends the loop.
    start = comma == std::string_view::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (matchesCidr(entry, host)) return true;
    std::string_view entryHost = entry;
    std::string_view entryPort;
    // A port is split off only at a lone colon with no bracket: "example.com:8080" is split, while
    // "::1" stays whole.
    if (size_t colon = entry.rfind(':'); colon != std::string_view::npos &&
                                         entry.find(']') == std::string_view::npos &&
                                         entry.find(':') == colon) {
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    // "*.example.com" becomes ".example.com" and so follows the rule for sub-domains only.
    if (entryHost.substr(0, 2) == "*.") entryHost.remove_prefix(1);
    if (entryHost.empty()) continue;
    if (entryHost.front() == '.') {
      // ".example.com" matches sub-domains only.
      if (host.size() > entryHost.size() &&
          equalFoldAscii(host.substr(host.size() - entryHost.size()), entryHost))
        return true;
      continue;
    }
    // The dot test below keeps "badexample.com" from matching "example.com": the character before
    // the suffix is "d".
    if (equalFoldAscii(host, entryHost)) return true;
    // "example.com" matches the domain and its sub-domains.
    if (host.size() > entryHost.size() + 1 && host[host.size() - entryHost.size() - 1] == '.' &&
        equalFoldAscii(host.substr(host.size() - entryHost.size()), entryHost))
      return true;
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return ProxyEnvironment{envFirst("HTTPS_PROXY", "https_proxy"),
                          envFirst("HTTP_PROXY", "http_proxy"), envFirst("NO_PROXY", "no_proxy")};
}

Result<std::optional<Url>> proxyFor(const Url& target, const ProxyEnvironment& env) {
  std::string scheme = toLowerAscii(target.scheme);
  const std::string* proxy = nullptr;
  if (scheme == "https" || scheme == "wss")
    proxy = &env.httpsProxy;
  else if (scheme == "http" || scheme == "ws")
    proxy = &env.httpProxy;
  if (!proxy || proxy->empty()) return std::optional<Url>();
  std::string host = target.hostname();
  if (isLoopbackHost(host)) return std::optional<Url>();
  std::string port = target.port();
  // NO_PROXY ports are compared as text, so the default must be filled in for "example.com:443" to
  // match an https URL without a port.
  if (port.empty()) port = (scheme == "https" || scheme == "wss") ? "443" : "80";
  if (bypassed(env.noProxy, host, port)) return std::optional<Url>();
  std::string text = *proxy;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = parseUrl(text);
  if (!url || url->host.empty()) {
    // A value that cannot be parsed fails the request instead of silently going direct.
    return errorf("invalid proxy address %q", *proxy);
  }
  return std::optional<Url>(*url);
}

}  // namespace ov
