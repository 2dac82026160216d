#include "frame/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "frame/proxy.h"

namespace ov {
namespace {

struct Transfer {
  HttpResponse response;
  size_t maxBody = 0;
  bool tooLarge = false;
  bool sawStatusLine = false;  // any line starting "HTTP/", the proxy's answer to CONNECT included
  std::stop_token stop;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.size() + n > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line = trimSpace(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 100 Continue or a proxy's answer) starts a new header block.
    t->sawStatusLine = true;
    t->response.headers.clear();
    size_t sp = line.find(' ');
    t->response.statusText =
        sp == std::string_view::npos ? "" : std::string(trimSpace(line.substr(sp + 1)));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                     std::string(trimSpace(line.substr(colon + 1))));
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Each connection verifies the name of the address it is made to, with the client's roots.
CURLcode onSslContext(CURL* curl, void* sslCtx, void* user) {
  TlsConfig tls = *static_cast<const TlsConfig*>(user);
  char* current = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current) {
    if (auto url = parseUrl(current); url && !url->hostname().empty())
      tls.serverName = url->hostname();
  }
  return applyTlsConfig(static_cast<SSL_CTX*>(sslCtx), tls) ? CURLE_SSL_CERTPROBLEM : CURLE_OK;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "host:port" of the address a CONNECT tunnel is asked for.
std::string tunnelAuthority(const Url& target) {
  std::string host = target.hostname();
  std::string port = target.port();
  if (port.empty()) port = "443";
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpClient::HttpClient(TlsConfig tls, HttpClientOptions options)
    : tls_(std::move(tls)), options_(options) {
  initCurlOnce();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop) const {
  auto target = parseUrl(request.url);
  if (!target) return target.error();
  auto proxy = proxyFor(*target, ProxyEnvironment::fromProcess());
  if (!proxy) return proxy.error();

  using namespace std::chrono;
  auto total = options_.totalTimeout;
  if (deadline != steady_clock::time_point::max()) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= 0ms) return Error("context deadline exceeded");
    total = std::min(total, left);
  }

  CURL* curl = curl_easy_init();
  if (!curl) return Error("http: cannot create a request");
  Transfer t;
  t.maxBody = options_.maxBodyBytes;
  t.stop = stop;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip for small bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST" || request.method == "PUT" || !request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(options_.connectTimeout, total).count()));
  // A redirect is never followed: it could lead a request and its body (a refresh token) to
  // another host or to plain http. A 3xx comes back as an error below.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy->has_value() ? (*proxy)->toString().c_str() : "");
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<TlsConfig*>(&tls_));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long connectStatus = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
  curl_off_t secured = 0;
  curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &secured);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  if (rc != CURLE_OK) {
    if (t.tooLarge) return errorf("%s %q: response body too large", request.method, request.url);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("context canceled");
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // An https request through a proxy that did not open the tunnel: say what the proxy did,
    // in the words the hub's WebSocket uses for the same.
    const bool tunnelled = proxy->has_value() && toLowerAscii(target->scheme) == "https";
    if (tunnelled && rc == CURLE_RECV_ERROR && secured == 0 && connectStatus / 100 != 2) {
      if (connectStatus != 0) {
        std::string answer = t.response.statusText;
        if (answer.empty())
          answer = std::to_string(connectStatus) + " " + reasonPhrase(int(connectStatus));
        detail = format("proxy CONNECT %s: %s", tunnelAuthority(*target), trimSpace(answer));
      } else if (t.sawStatusLine) {
        detail =
            format("proxy CONNECT %s: invalid answer from the proxy", tunnelAuthority(*target));
      } else {
        detail =
            format("proxy CONNECT %s: the proxy closed the connection", tunnelAuthority(*target));
      }
    }
    return errorf("%s %q: %s", request.method, request.url, detail);
  }
  t.response.status = static_cast<int>(status);
  // HTTP/2 has no reason phrase; the status text then gets the standard one.
  std::string prefix = std::to_string(status);
  if (t.response.statusText.empty() || t.response.statusText == prefix) {
    const char* reason = reasonPhrase(t.response.status);
    t.response.statusText = *reason ? prefix + " " + reason : prefix;
  }
  if (status / 100 == 3) {
    return errorf("%s %q: the server answered %s; redirects are not followed", request.method,
                  request.url, t.response.statusText);
  }
  return std::move(t.response);
}

}  // namespace ov
