#include "signalling/websocket.h"

#include <pthread.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "frame/tunnel.h"
#include "signalling/hub.h"

namespace ov {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// How one awaited operation ended.
struct OpState {
  std::mutex mu;  // guards the fields below
  // The _any variant is needed because only its waits accept a stop_token.
  std::condition_variable_any cv;
  bool finished = false;
  beast::error_code ec;
  size_t bytes = 0;
};

// The byte count of a completion that reports one; 0 for the others.
template <class... R>
size_t bytesOf(const R&... rest) {
  // The count check matters: for an empty pack the fold alone is true, and there would be nothing
  // to return. A read's (ec, 42) gives 42, a handshake's (ec) gives 0.
  if constexpr (sizeof...(R) == 1 && (std::is_convertible_v<R, size_t> && ...)) {
    return (static_cast<size_t>(rest), ...);
  } else {
    return 0;
  }
}

// The io_context and its thread, and the operations every connection kind shares.
class ConnBase : public WebSocketConn {
 public:
  // The work guard keeps run() from returning while no operation is pending, such as between two
  // reads.
  ConnBase() : work_(net::make_work_guard(ioc_)), resolver_(ioc_) {}

  void close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The shutdown runs on the I/O thread because the socket and resolver are used there. The
    // lambda holds a bare this, so the thread must be joined before the object goes away.
    net::post(ioc_, [this] {
      beast::error_code ignored;
      tcp::socket& s = socket();
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
      resolver_.cancel();
    });
    // Without the guard, run() returns once the handlers still queued or pending have finished,
    // which lets stopThread join.
    work_.reset();
  }

 protected:
  void startThread() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "hub-io");
      ioc_.run();
    });
  }

  // Closes and joins the I/O thread; every derived destructor calls it first.
  void stopThread() {
    close();
    if (thread_.joinable()) thread_.join();
  }

  virtual tcp::socket& socket() = 0;

  // Starts `start(handler)` on the I/O thread and waits for the handler. At the deadline or on
  // `stop` the connection is closed, which ends the operation. `what` names the step in errors.
  template <class Start>
  Result<size_t> await(std::string_view what, Clock::time_point deadline, std::stop_token stop,
                       Start start) {
    // The handler holds its own reference, so the state outlives its unlock even if the waiter has
    // already woken and returned.
    auto st = std::make_shared<OpState>();
    {
      std::lock_guard lock(mu_);
      // Checked under the lock that close() takes: an operation is either queued ahead of the
      // shutdown, which then ends it, or refused here. One posted after run() had returned would
      // never complete.
      if (closed_) return errorf("%s: use of closed network connection", what);
      net::post(ioc_, [st, start = std::move(start)]() mutable {
        start([st](beast::error_code ec, auto... rest) {
          std::lock_guard lock(st->mu);
          st->ec = ec;
          st->bytes = bytesOf(rest...);
          st->finished = true;
          st->cv.notify_all();
        });
      });
    }
    std::unique_lock lock(st->mu);
    auto ready = [&] { return st->finished; };
    // A deadline of max means no time limit. Both waits return the predicate's value, so an
    // operation that finishes just as the deadline passes or a stop arrives still counts as done.
    bool done = deadline == Clock::time_point::max()
                    ? st->cv.wait(lock, stop, ready)
                    : st->cv.wait_until(lock, stop, deadline, ready);
    if (!done) {
      // Read before closing, so a stop that comes during the wait below does not turn a timeout
      // into a cancellation. If both have happened by now, cancellation is reported.
      bool stopped = stop.stop_requested();
      lock.unlock();
      close();
      lock.lock();
      // The second wait has no limit on purpose: the operation may still use the caller's locals,
      // such as the read buffer or the text being written, so await must not return before the
      // handler has run.
      st->cv.wait(lock, ready);
      if (stopped) return errCancelled();
      return errorf("%s: %w", what, errIoTimeout());
    }
    if (st->ec) return errorf("%s: %s", what, st->ec.message());
    return st->bytes;
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::resolver resolver_;  // used on the I/O thread only

 private:
  std::mutex mu_;  // guards closed_ and work_ and posting after close
  bool closed_ = false;
  std::thread thread_;
};

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

template <class Ws>
class Conn final : public ConnBase {
 public:
  // The thread starts here and not in ConnBase, once ws_ exists and socket() resolves to this
  // class.
  Conn() requires std::is_same_v<Ws, PlainWs> : ws_(ioc_) { startThread(); }
  explicit Conn(std::unique_ptr<ssl::context> ctx) requires std::is_same_v<Ws, TlsWs>
      : ctx_(std::move(ctx)), ws_(ioc_, *ctx_) {
    startThread();
  }
  // Joining must happen before the members are destroyed, since the posted shutdown calls the
  // virtual socket() and touches ws_. The base destructor would be too late.
  ~Conn() override { stopThread(); }

  Ws& ws() { return ws_; }

  Error open(const WebSocketDialParams& p, const Endpoint& target, const Endpoint& first);

  Error writeText(std::string_view text, Clock::time_point deadline) override {
    // The text is not copied; the caller's bytes need to live only until await returns. The empty
    // stop token leaves the deadline and close() as the ways to cut a write short.
    auto r = await("write", deadline, {}, [this, text](auto handler) {
      ws_.text(true);
      ws_.async_write(net::buffer(text.data(), text.size()), std::move(handler));
    });
    return r.error();
  }

  Result<std::string> read(Clock::time_point deadline) override {
    // async_read appends, so without this the previous message would come back in front of the new
    // one.
    buffer_.clear();
    auto r = await("read", deadline, {},
                   [this](auto handler) { ws_.async_read(buffer_, std::move(handler)); });
    if (!r) return r.error();
    return beast::buffers_to_string(buffer_.data());
  }

 protected:
  // Reaches the TCP socket beneath any TLS layer, so connecting and the proxy exchange run over
  // plain TCP in both connection kinds.
  tcp::socket& socket() override { return beast::get_lowest_layer(ws_); }

 private:
  std::unique_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  Ws ws_;
  beast::flat_buffer buffer_;  // the reader's
};

template <class Ws>
Error Conn<Ws>::open(const WebSocketDialParams& p, const Endpoint& target, const Endpoint& first) {
  const auto deadline = p.deadline;
  const auto& stop = p.stop;

  tcp::resolver::results_type endpoints;
  auto resolved = await(
      format("dial tcp: lookup %s", first.host), deadline, stop,
      [this, &first, &endpoints](auto handler) {
        resolver_.async_resolve(
            first.host, first.port,
            [handler, &endpoints](beast::error_code ec, tcp::resolver::results_type r) mutable {
              endpoints = std::move(r);
              handler(ec);
            });
      });
  if (!resolved) return resolved.error();

  auto connected = await(
      format("dial tcp %s", first.authority()), deadline, stop, [this, &endpoints](auto handler) {
        net::async_connect(socket(), endpoints,
                           [handler](beast::error_code ec, const auto&) mutable { handler(ec); });
      });
  if (!connected) return connected.error();
  {
    beast::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
  }

  if (p.proxy) {
    auto step = [&](std::string_view what, auto start) {
      return await(what, deadline, stop, std::move(start));
    };
    if (Error e = openTunnel(socket(), target, *p.proxy, step)) return e;
  }

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    SSL* ssl = ws_.next_layer().native_handle();
    if (Error e = prepareTlsConnection(ssl, p.tls)) return e;
    auto shaken = await("tls handshake", deadline, stop, [this](auto handler) {
      ws_.next_layer().async_handshake(ssl::stream_base::client, std::move(handler));
    });
    if (!shaken) {
      std::string reason = tlsFailureText(ssl);
      if (!reason.empty() && !shaken.error().is(errIoTimeout()) &&
          !shaken.error().is(errCancelled())) {
        return errorf("tls handshake: %s", reason);
      }
      return shaken.error();
    }
  }

  ws_.auto_fragment(false);
  ws_.read_message_max(p.readLimit);
  std::string path = p.url.path.empty() ? "/" : p.url.path;
  if (!p.url.rawQuery.empty()) path += "?" + p.url.rawQuery;
  websocket::response_type res;
  auto upgraded =
      await("websocket handshake", deadline, stop, [this, &p, &path, &res](auto handler) {
        ws_.async_handshake(res, p.url.host, path, std::move(handler));
      });
  if (!upgraded) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      return errorf("websocket: bad handshake (%d %s)", res.result_int(),
                    std::string(res.reason()));
    }
    return upgraded.error();
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<WebSocketConn>> WebSocketConn::dial(const WebSocketDialParams& p) {
  std::string scheme = toLowerAscii(p.url.scheme);
  bool tls = scheme == "wss";
  if (!tls && scheme != "ws") return errorf("websocket: unsupported scheme %q", p.url.scheme);

  const Endpoint target = endpointOf(p.url, tls);
  Endpoint first = target;
  if (p.proxy) {
    auto proxy = proxyEndpoint(*p.proxy);
    if (!proxy) return proxy.error();
    first = *proxy;
  }

  if (!tls) {
    auto conn = std::make_unique<Conn<PlainWs>>();
    if (Error e = conn->open(p, target, first)) return e;
    return std::unique_ptr<WebSocketConn>(std::move(conn));
  }

  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (Error e = applyTlsConfig(ctx->native_handle(), p.tls)) return e;
  auto conn = std::make_unique<Conn<TlsWs>>(std::move(ctx));
  if (Error e = conn->open(p, target, first)) return e;
  return std::unique_ptr<WebSocketConn>(std::move(conn));
}

}  // namespace ov
