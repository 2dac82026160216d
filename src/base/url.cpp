/*
 * Splits a URL into its parts, puts them together again and escapes text for a query. parseUrl
 * cuts off the fragment, scheme, query and authority in that order, and what remains is the path.
 * The order matters, because a delimiter that belongs to a later part must not split an earlier
 * one. Parts are stored as written, without percent-decoding. hostname and port slice the stored
 * host on each call, so it stays the single source for both.
 */
#include "base/url.h"

#include <cctype>

#include "base/format.h"
#include "base/text.h"

namespace ov {
namespace {

bool validScheme(std::string_view s) {
  // The cast is needed because the character tests are undefined for negative char values.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

Error checkHost(std::string_view host) {
  std::string_view rest = host;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    // For "[::1]:80" this leaves ":80", so the colons inside the brackets are not taken for the
    // start of a port.
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return Error("invalid character after ']' in host");
  } else {
    size_t colon = rest.rfind(':');
    std::string_view name = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    for (char c : name) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u <= ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
          c == '\\' || c == '^' || c == '`' || c == '[' || c == ']')
        return errorf("invalid character %q in host name", std::string(1, c));
    }
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty()) {
    // Here rest begins with ':', so dropping one character leaves the port. An empty port, as in
    // "h:", passes.
    std::string_view port = rest.substr(1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return errorf("invalid port %q after host", std::string(rest));
    }
  }
  return {};
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    // For "[::1]:80" the bracket closes at 4, so 3 characters from 1 give "::1". Without a closing
    // bracket everything after the first one is returned.
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    // Starting at the closing bracket skips the colons of an IPv6 address.
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', from);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string Url::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority || !host.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  out += path;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return errorf("parse %q: net/url: invalid control character in URL", std::string(text));
  }
  Url url;
  std::string_view rest = text;
  // Cut first, because a '?', ':' or '/' after the '#' belongs to the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  size_t slash = rest.find('/');
  // A colon after the first slash is no scheme mark, so "/a:b" is all path and "//h:80" goes on to
  // the authority step.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return errorf("parse %q: missing protocol scheme", std::string(text));
    if (validScheme(scheme)) {
      url.scheme = std::string(scheme);
      rest = rest.substr(colon + 1);
    } else if (colon < slash) {
      return errorf("parse %q: first path segment in URL cannot contain colon", std::string(text));
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    url.hasAuthority = true;
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' divides user info from host, so an earlier one stays in the user info: "a@b@h"
    // gives "a@b" and "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (Error e = checkHost(authority))
      return errorf("parse %q: %s", std::string(text), e.message());
    url.host = std::string(authority);
  }
  url.path = std::string(rest);
  return url;
}

std::string queryEscape(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // Since '+' stands for a blank, a real plus sign must take the branch below: "a b+c" becomes
      // "a+b%2Bc". Text outside ASCII is escaped byte by byte.
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace ov
