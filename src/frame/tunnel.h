#pragma once
// What the program's two network clients, the REST client and the hub's WebSocket, share when
// they dial: the host and port asked for, and the HTTP CONNECT tunnel through a proxy, with the
// same words for the same failures. Each client runs the steps with its own wait (`Await`):
// `await(what, start)` starts `start(handler)` on the client's I/O context, waits for the
// handler within the client's deadline and returns Result<size_t>; `what` names the step.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace ov {

struct Endpoint {
  std::string host;  // name or address, without brackets
  std::string port;
  std::string authority() const;  // "host:port", an IPv6 address in brackets
};

// Where `url` leads: its host and port, else the scheme's port (443 where `tls`, else 80).
Endpoint endpointOf(const Url& url, bool tls);
// The proxy's own address (port 80 unless given); only http:// proxies are known.
Result<Endpoint> proxyEndpoint(const Url& proxy);

using TunnelRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using TunnelAnswer = boost::beast::http::response<boost::beast::http::empty_body>;

// The request that asks `proxy` for a tunnel to `target`, with its credentials when it has any.
TunnelRequest tunnelRequest(const Endpoint& target, const Url& proxy);
// The error of an exchange that ended before a whole answer: `ec` is the operation's own code
// (none when the wait cut it short, which `awaited` then tells).
Error tunnelFailure(std::string_view what, const boost::beast::error_code& ec, Error awaited);
// The whole answer: no error only when the proxy opened the tunnel and sent nothing after it.
Error tunnelOpened(std::string_view what, const TunnelAnswer& answer, size_t bytesAfter);

// Asks the proxy `socket` is connected to for a tunnel to `target`.
template <class Await>
Error openTunnel(boost::asio::ip::tcp::socket& socket, const Endpoint& target, const Url& proxy,
                 Await&& await) {
  namespace beast = boost::beast;
  namespace http = boost::beast::http;
  auto request = std::make_shared<TunnelRequest>(tunnelRequest(target, proxy));
  const std::string what = "proxy CONNECT " + target.authority();
  beast::error_code failure;  // written on the I/O thread before the handler reports
  auto sent = await(what, [&socket, request, &failure](auto handler) {
    http::async_write(socket, *request,
                      [handler, &failure](beast::error_code ec, size_t n) mutable {
                        failure = ec;
                        handler(ec, n);
                      });
  });
  if (!sent) return tunnelFailure(what, failure, sent.error());
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body
  auto got = await(what, [&socket, &buffer, &parser, &failure](auto handler) {
    http::async_read(socket, buffer, parser,
                     [handler, &failure](beast::error_code ec, size_t n) mutable {
                       failure = ec;
                       handler(ec, n);
                     });
  });
  if (!got) return tunnelFailure(what, failure, got.error());
  return tunnelOpened(what, parser.get(), buffer.size());
}

}  // namespace ov
