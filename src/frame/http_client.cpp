#include "frame/http_client.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <type_traits>

#include "base/format.h"
#include "base/text.h"
#include "base/url.h"
#include "frame/proxy.h"
#include "frame/tunnel.h"

namespace ov {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Headers of an answer beyond this are refused, as a body beyond the client's limit is.
constexpr std::uint32_t kHeaderLimit = 64u << 10;

// The byte count of a completion that reports one; 0 for the others.
template <class... R>
size_t bytesOf(const R&... rest) {
  if constexpr (sizeof...(R) == 1 && (std::is_convertible_v<R, size_t> && ...)) {
    return (static_cast<size_t>(rest), ...);
  } else {
    return 0;
  }
}

// One request's connection and the I/O context its steps run on, in the calling thread. A step
// waits until its handler ran; at the deadline or on the stop the connection is closed, which
// ends the step, and every later one fails.
class Call {
 public:
  Call(SteadyClock::time_point deadline, std::stop_token stop)
      : deadline_(deadline), stop_(std::move(stop)), resolver_(ioc_), socket_(ioc_) {}

  tcp::socket& socket() { return socket_; }
  void setDeadline(SteadyClock::time_point deadline) { deadline_ = deadline; }
  bool cancelled() const { return cancelled_; }
  bool timedOut() const { return timedOut_; }

  template <class Start>
  Result<size_t> await(std::string_view what, Start start) {
    if (cancelled_ || timedOut_) return errorf("%s: the request was cut short", what);
    std::optional<beast::error_code> ec;
    size_t bytes = 0;
    ioc_.restart();
    start([&](beast::error_code e, auto... rest) {
      ec = e;
      bytes = bytesOf(rest...);
    });
    // A stop wakes the context, which then sees it.
    std::stop_callback wake(stop_, [this] { net::post(ioc_, [] {}); });
    while (!ec) {
      if (!cancelled_ && !timedOut_) {
        if (stop_.stop_requested()) {
          cancelled_ = true;
        } else if (SteadyClock::now() >= deadline_) {
          timedOut_ = true;
        }
        if (cancelled_ || timedOut_) cut();
      }
      if (cancelled_ || timedOut_)
        ioc_.run_one();
      else
        ioc_.run_one_until(deadline_);
    }
    if (cancelled_ || timedOut_) return errorf("%s: the request was cut short", what);
    if (*ec) return errorf("%s: %s", what, ec->message());
    return bytes;
  }

  Result<tcp::resolver::results_type> resolve(const Endpoint& at) {
    tcp::resolver::results_type found;
    auto r = await(format("dial tcp: lookup %s", at.host), [&](auto handler) {
      resolver_.async_resolve(
          at.host, at.port,
          [&found, handler](beast::error_code ec, tcp::resolver::results_type r) mutable {
            found = std::move(r);
            handler(ec);
          });
    });
    if (!r) return r.error();
    return found;
  }

  Error connect(const Endpoint& at) {
    auto found = resolve(at);
    if (!found) return found.error();
    auto r = await(format("dial tcp %s", at.authority()), [&](auto handler) {
      net::async_connect(socket_, *found,
                         [handler](beast::error_code ec, const auto&) mutable { handler(ec); });
    });
    if (!r) return r.error();
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    return {};
  }

 private:
  void cut() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    resolver_.cancel();
  }

  SteadyClock::time_point deadline_;
  std::stop_token stop_;
  bool cancelled_ = false;
  bool timedOut_ = false;
  net::io_context ioc_;
  tcp::resolver resolver_;
  tcp::socket socket_;  // under the TLS stream, where there is one
};

http::request<http::string_body> buildRequest(const HttpRequest& in, const Url& target,
                                              const std::optional<Url>& viaProxy) {
  // Through a proxy without a tunnel (plain http), the request names the whole address.
  std::string path = target.path.empty() ? "/" : target.path;
  if (!target.rawQuery.empty()) path += "?" + target.rawQuery;
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(in.method);
  req.target(viaProxy ? target.toString() : path);
  req.set(http::field::host, target.host);
  req.set(http::field::accept, "*/*");
  if (viaProxy && !viaProxy->userinfo.empty()) {
    req.set(http::field::proxy_authorization, "Basic " + base64Encode(viaProxy->userinfo));
  }
  for (const auto& [name, value] : in.headers)
    req.insert(name, value);
  if (in.method == "POST" || in.method == "PUT" || !in.body.empty()) {
    req.body() = in.body;
    req.content_length(in.body.size());
  }
  return req;
}

// Sends `req` on `stream` and reads the whole answer into `out`.
template <class Stream>
Error exchange(Call& call, Stream& stream, http::request<http::string_body>& req, size_t maxBody,
               bool head, HttpResponse& out, bool& tooLarge) {
  auto sent = call.await("write",
                         [&](auto handler) { http::async_write(stream, req, std::move(handler)); });
  if (!sent) return sent.error();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(maxBody);
  if (head) parser.skip(true);
  // Read piece by piece, so that a body beyond the limit (also one without a length) is refused
  // once it passes the limit, not after it was all held.
  while (!parser.is_done()) {
    beast::error_code failure;
    auto got = call.await("read", [&](auto handler) {
      http::async_read_some(stream, buffer, parser,
                            [handler, &failure](beast::error_code ec, size_t n) mutable {
                              failure = ec;
                              handler(ec, n);
                            });
    });
    if (failure == ssl::error::stream_truncated && parser.is_header_done() && parser.need_eof()) {
      // A body that ends where the connection does, closed without TLS's goodbye: all of it.
      beast::error_code ignored;
      parser.put_eof(ignored);
    }
    if (failure == http::error::body_limit ||
        (parser.is_header_done() && parser.get().body().size() > maxBody)) {
      tooLarge = true;
      return Error("response body too large");
    }
    if (parser.is_done()) break;
    if (!got) return got.error();
  }
  const auto& res = parser.get();
  out.status = res.result_int();
  out.statusText = std::string(trimSpace(std::string(res.reason())));
  for (const auto& field : res)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = res.body();
  return {};
}

// "503 Service Unavailable": the answer's reason phrase, else the standard one.
std::string statusTextOf(int status, const std::string& reason) {
  std::string code = std::to_string(status);
  if (!reason.empty()) return code + " " + reason;
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return code;
  return code + " " + std::string(http::obsolete_reason(known));
}

}  // namespace

HttpClient::HttpClient(TlsConfig tls, HttpClientOptions options)
    : tls_(std::move(tls)), options_(options) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::stop_token stop) const {
  auto target = parseUrl(request.url);
  if (!target) return target.error();
  const std::string scheme = toLowerAscii(target->scheme);
  if (scheme != "http" && scheme != "https") {
    return errorf("%s %q: unsupported protocol scheme %q", request.method, request.url,
                  target->scheme);
  }
  const bool tls = scheme == "https";
  auto proxy = proxyFor(*target, ProxyEnvironment::fromProcess());
  if (!proxy) return proxy.error();

  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (deadline != steady_clock::time_point::max() && deadline <= now)
    return Error("context deadline exceeded");
  const auto total = std::min(deadline, now + options_.totalTimeout);
  const auto dialled = std::min(total, now + options_.connectTimeout);

  HttpResponse response;
  bool tooLarge = false;
  Call call(dialled, stop);
  auto run = [&]() -> Error {
    const Endpoint endpoint = endpointOf(*target, tls);
    Endpoint first = endpoint;
    if (proxy->has_value()) {
      auto at = proxyEndpoint(**proxy);
      if (!at) return at.error();
      first = *at;
    }
    if (Error e = call.connect(first)) return e;
    auto step = [&](std::string_view what, auto start) { return call.await(what, start); };
    // An https request through a proxy goes through a tunnel; a plain one asks the proxy.
    if (proxy->has_value() && tls) {
      if (Error e = openTunnel(call.socket(), endpoint, **proxy, step)) return e;
    }
    auto req = buildRequest(request, *target, proxy->has_value() && !tls ? *proxy : std::nullopt);
    const bool head = request.method == "HEAD";
    if (!tls) {
      call.setDeadline(total);
      return exchange(call, call.socket(), req, options_.maxBodyBytes, head, response, tooLarge);
    }
    // Each connection verifies the name of the host it is made to, with the client's roots.
    TlsConfig config{target->hostname(), tls_.roots};
    ssl::context ctx(ssl::context::tls_client);
    if (Error e = applyTlsConfig(ctx.native_handle(), config)) return e;
    ssl::stream<tcp::socket&> stream(call.socket(), ctx);
    if (Error e = prepareTlsConnection(stream.native_handle(), config)) return e;
    auto shaken = call.await("tls handshake", [&](auto handler) {
      stream.async_handshake(ssl::stream_base::client, std::move(handler));
    });
    // A certificate refused says why; any other failure in the engine's own words.
    if (!shaken && SSL_get_verify_result(stream.native_handle()) != X509_V_OK)
      return errorf("tls handshake: %s", tlsFailureText(stream.native_handle()));
    if (!shaken) return shaken.error();
    call.setDeadline(total);
    return exchange(call, stream, req, options_.maxBodyBytes, head, response, tooLarge);
  };
  Error failed = run();
  if (call.cancelled()) return Error("context canceled");
  if (call.timedOut()) {
    return errorf("%s %q: timed out after %d ms", request.method, request.url,
                  duration_cast<milliseconds>(steady_clock::now() - now).count());
  }
  if (tooLarge) return errorf("%s %q: response body too large", request.method, request.url);
  if (failed) return errorf("%s %q: %s", request.method, request.url, failed.message());
  response.statusText = statusTextOf(response.status, response.statusText);
  // A redirect is never followed: it could lead a request and its body (a refresh token) to
  // another host or to plain http.
  if (response.status / 100 == 3) {
    return errorf("%s %q: the server answered %s; redirects are not followed", request.method,
                  request.url, response.statusText);
  }
  return response;
}

}  // namespace ov
