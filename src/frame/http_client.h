#pragma once
// The one HTTPS client all REST requests share: 20 s per request, 15 s to connect and finish the
// TLS handshake, proxy from the environment, the server-trust check of trust.h for the host name
// of the address each connection is made to (the client's own name is only a default). Redirects
// are not followed: a 3xx answer is an error naming its status. Safe to use from many threads
// at once.

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "frame/trust.h"

namespace ov {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // code and reason phrase, e.g. "503 Service Unavailable"
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpClientOptions {
  std::chrono::milliseconds totalTimeout{20000};
  std::chrono::milliseconds connectTimeout{15000};
  size_t maxBodyBytes = 64u << 20;
};

class HttpClient {
 public:
  explicit HttpClient(TlsConfig tls, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request. `deadline` (when earlier than the 20 s limit) and `stop` cancel it.
  Result<HttpResponse> send(
      const HttpRequest& request,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
      std::stop_token stop = {}) const;

  const TlsConfig& tls() const { return tls_; }

 private:
  TlsConfig tls_;
  HttpClientOptions options_;
};

}  // namespace ov
