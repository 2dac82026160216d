#pragma once
// The WebSocket client under the hub: dials ws:// and wss:// addresses, optionally through an HTTP
// CONNECT proxy, and then offers blocking whole-message reads and writes with deadlines. Every
// network operation runs on one I/O thread owned by the connection, so a read and a write may be
// in progress at the same time from two threads (one reader and one writer at a time).

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "base/url.h"
#include "frame/trust.h"

namespace ov {

struct WebSocketDialParams {
  Url url;                   // ws:// or wss://
  std::optional<Url> proxy;  // an http:// proxy to tunnel through with CONNECT
  TlsConfig tls;             // used for wss://
  // Bounds the whole dial: name resolution, connect, proxy tunnel, TLS and upgrade handshakes.
  Clock::time_point deadline = Clock::time_point::max();
  std::stop_token stop;
  size_t readLimit = 8u << 20;  // largest incoming message accepted
};

class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;

  static Result<std::unique_ptr<WebSocketConn>> dial(const WebSocketDialParams& params);

  // Writes one whole text message. At most one writer at a time.
  virtual Error writeText(std::string_view text, Clock::time_point deadline) = 0;
  // Reads one whole message. At most one reader at a time. A passed deadline closes the
  // connection.
  virtual Result<std::string> read(Clock::time_point deadline) = 0;
  // Closes the network connection without a closing handshake; operations in progress and later
  // ones fail. Safe to call from any thread, any number of times.
  virtual void close() = 0;
};

}  // namespace ov
