#include "frame/tunnel.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "base/format.h"
#include "base/text.h"

namespace ov {

namespace net = boost::asio;
namespace http = boost::beast::http;

std::string Endpoint::authority() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

Endpoint endpointOf(const Url& url, bool tls) {
  Endpoint e{url.hostname(), url.port()};
  if (e.port.empty()) e.port = tls ? "443" : "80";
  return e;
}

Result<Endpoint> proxyEndpoint(const Url& proxy) {
  if (toLowerAscii(proxy.scheme) != "http") {
    return errorf("proxy: unsupported scheme %q", proxy.scheme);
  }
  Endpoint e{proxy.hostname(), proxy.port()};
  if (e.port.empty()) e.port = "80";
  return e;
}

TunnelRequest tunnelRequest(const Endpoint& target, const Url& proxy) {
  TunnelRequest request(http::verb::connect, target.authority(), 11);
  request.set(http::field::host, target.authority());
  if (!proxy.userinfo.empty()) {
    request.set(http::field::proxy_authorization, "Basic " + base64Encode(proxy.userinfo));
  }
  return request;
}

Error tunnelFailure(std::string_view what, const boost::beast::error_code& ec, Error awaited) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::broken_pipe) {
    return errorf("%s: the proxy closed the connection", what);
  }
  if (ec && ec.category() == http::make_error_code(http::error::bad_status).category()) {
    return errorf("%s: invalid answer from the proxy", what);
  }
  return awaited;
}

Error tunnelOpened(std::string_view what, const TunnelAnswer& answer, size_t bytesAfter) {
  if (answer.result_int() != 200) {
    return errorf("%s: %d %s", what, answer.result_int(), std::string(answer.reason()));
  }
  if (bytesAfter != 0) return errorf("%s: unexpected data after the reply", what);
  return {};
}

}  // namespace ov
