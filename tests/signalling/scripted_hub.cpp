/*
 * Runs a scripted server on one I/O thread while tests drive it through blocking calls. Each
 * accepted socket becomes a session that does the TLS handshake if there is one, reads one HTTP
 * request, and either answers it and finishes or upgrades to WebSocket. After the upgrade it reads
 * the first message, replies as configured, and queues a HubConn for the test to collect. From
 * then on incoming messages pass through the HubConn's mutex-guarded queue, and outgoing ones are
 * posted to the I/O thread.
 */
#include "scripted_hub.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "test_pki.h"

namespace ov::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// ---- HubConn ----

HubConn::~HubConn() {
  drop();
}

// Messages queued before the connection ended are still handed out. The result is empty only on a
// timeout, or once the connection is closed and the queue is drained.
std::optional<std::string> HubConn::nextMessage(Wait timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty() || closed_; })) return {};
  if (messages_.empty()) return {};
  std::string m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

// Cuts the messages from nextMessage at each 0x1e byte and keeps an unfinished tail in partial_.
// Writing | for that byte, "a|b" followed by "c|" gives the record "a", leaves "b" behind, and
// then gives "bc". Both calls take from the same queue, so a message read with nextMessage is
// missing from the records.
std::optional<std::string> HubConn::nextRecord(Wait timeout) {
  // One deadline for the whole call, so skipped pings and partial records don't extend the wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      // The lock must end with this block, because nextMessage takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      while (!records_.empty()) {
        std::string r = std::move(records_.front());
        records_.pop_front();
        if (r != R"({"type":6})") return r;
      }
    }
    auto left = std::chrono::duration_cast<Wait>(until - std::chrono::steady_clock::now());
    if (left <= Wait(0)) return {};
    auto m = nextMessage(left);
    if (!m) return {};
    std::lock_guard lock(mu_);
    partial_ += *m;
    size_t start = 0;
    for (size_t sep; (sep = partial_.find('\x1e', start)) != std::string::npos; start = sep + 1) {
      records_.push_back(partial_.substr(start, sep - start));
    }
    partial_.erase(0, start);
  }
}

// The link is copied under the lock but called without it: its send blocks until the I/O thread
// has written, and that thread needs mu_ to deliver messages.
bool HubConn::send(std::string bytes) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  return link && link->send(std::move(bytes));
}

void HubConn::drop() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  if (link) link->drop();
}

bool HubConn::waitClosed(Wait timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void HubConn::attach(std::shared_ptr<Link> link) {
  std::lock_guard lock(mu_);
  link_ = std::move(link);
}

void HubConn::received(std::string message) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
  cv_.notify_all();
}

// Wakes nextMessage as well as waitClosed, so a reader doesn't sit out its timeout on a dead
// connection.
void HubConn::ended() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- the server ----

struct ScriptedHub::Impl {
  // Declared before the acceptor, which is built from it and has to be destroyed first.
  net::io_context ioc;
  // This pointer, rootPem and port are set before the thread starts and not reassigned later, so
  // they need no lock.
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::string rootPem;
  int port = 0;
  std::thread thread;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  NegotiateAnswer negotiate;
  std::optional<std::string> handshakeReply = std::string("{}\x1e");
  std::vector<std::string> requests;
  std::deque<std::shared_ptr<HubConn>> conns;

  void accept();
};

namespace {

// Serves one socket, plain or TLS depending on Stream. Every pending handler holds a shared_ptr to
// the session, so it lives while an operation is outstanding, and an error path ends it by
// starting nothing new. The hub pointer is raw: handlers may run only while the Impl exists.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(ScriptedHub::Impl* hub, tcp::socket socket) requires std::is_same_v<Stream, tcp::socket>
      : hub_(hub), ws_(std::move(socket)) {}
  Session(ScriptedHub::Impl* hub, tcp::socket socket) requires(!std::is_same_v<Stream, tcp::socket>)
      : hub_(hub), ws_(std::move(socket), *hub->tls) {}

  void start() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      readRequest();
    } else {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->readRequest();
      });
    }
  }

 private:
  struct SessionLink : HubConn::Link {
    // Weak because the session owns the HubConn, which owns this link; a strong pointer would make
    // a cycle that is never freed.
    std::weak_ptr<Session> session;
    net::io_context* ioc;

    // Moves the write to the I/O thread, the only one that touches the stream, and waits for its
    // result. Calling it on that thread would block the very write it waits for. Beast allows one
    // outstanding write per stream, so senders must not overlap.
    bool send(std::string bytes) override {
      auto s = session.lock();
      if (!s) return false;
      auto done = std::make_shared<std::promise<bool>>();
      auto result = done->get_future();
      auto data = std::make_shared<std::string>(std::move(bytes));
      net::post(*ioc, [s, data, done] {
        s->ws_.text(true);
        s->ws_.async_write(net::buffer(*data),
                           [s, data, done](beast::error_code ec, size_t) { done->set_value(!ec); });
      });
      // The wait must not keep the session alive. If the handler is destroyed without running, its
      // promise breaks and get() throws, which is reported as not sent.
      s.reset();
      if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
      try {
        return result.get();
      } catch (...) {
        return false;
      }
    }

    void drop() override {
      auto s = session.lock();
      if (!s) return;
      net::post(*ioc, [s] { s->closeSocket(); });
    }
  };

  // Runs on the I/O thread. Closing makes the pending read fail, and readLoop then calls ended(),
  // which releases waitClosed.
  void closeSocket() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  void readRequest() {
    auto self = this->shared_from_this();
    http::async_read(ws_.next_layer(), buffer_, request_, [self](beast::error_code ec, size_t) {
      if (!ec) self->route();
    });
  }

  void route() {
    auto self = this->shared_from_this();
    if (websocket::is_upgrade(request_)) {
      // Sends each message as a single frame instead of letting Beast split it.
      ws_.auto_fragment(false);
      ws_.async_accept(request_, [self](beast::error_code ec) {
        if (!ec) self->readHandshake();
      });
      return;
    }
    // Whatever its method or target, a request that isn't an upgrade gets this answer. It is
    // copied under the lock, so the test can change it while a response is being written.
    NegotiateAnswer answer;
    {
      std::lock_guard lock(hub_->mu);
      hub_->requests.push_back(std::string(request_.method_string()) + " " +
                               std::string(request_.target()));
      answer = hub_->negotiate;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(answer.status));
    res->reason(answer.reason);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::connection, "close");
    res->body() = answer.body;
    // Derives Content-Length from the body, so it must follow the body assignment.
    res->prepare_payload();
    http::async_write(ws_.next_layer(), *res, [self, res](beast::error_code, size_t) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // The first message is taken whole as the handshake request, separator included, and never
  // reaches nextMessage. If reading it fails, the test never sees the connection.
  void readHandshake() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      std::string handshake = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      std::optional<std::string> reply;
      {
        std::lock_guard lock(self->hub_->mu);
        reply = self->hub_->handshakeReply;
      }
      self->conn_ = std::make_shared<HubConn>(std::string(self->request_.target()), handshake);
      auto link = std::make_shared<SessionLink>();
      link->session = self;
      link->ioc = &self->hub_->ioc;
      // Attached before publishing, so the test can send as soon as it gets the connection.
      self->conn_->attach(link);
      if (!reply) {
        self->publish();
        return;
      }
      auto data = std::make_shared<std::string>(std::move(*reply));
      self->ws_.text(true);
      // Publishing waits for this write to finish, so a send from the test can't overlap with the
      // reply. A failed write still publishes; the read loop then reports the end.
      self->ws_.async_write(net::buffer(*data),
                            [self, data](beast::error_code, size_t) { self->publish(); });
    });
  }

  void publish() {
    {
      std::lock_guard lock(hub_->mu);
      hub_->conns.push_back(conn_);
      hub_->cv.notify_all();
    }
    readLoop();
  }

  void readLoop() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->conn_->ended();
        return;
      }
      self->conn_->received(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      self->readLoop();
    });
  }

  ScriptedHub::Impl* hub_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::shared_ptr<HubConn> conn_;
};

}  // namespace

// Keeps one accept outstanding and renews it after each socket. An error, such as the acceptor
// being closed, ends the loop.
void ScriptedHub::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (tls) {
      std::make_shared<Session<ssl::stream<tcp::socket>>>(this, std::move(socket))->start();
    } else {
      std::make_shared<Session<tcp::socket>>(this, std::move(socket))->start();
    }
    accept();
  });
}

ScriptedHub::ScriptedHub(bool tls) : impl_(std::make_shared<Impl>()) {
  if (tls) {
    CertOptions rootOptions;
    rootOptions.commonName = "Scripted Hub Test Root";
    rootOptions.isCa = true;
    TestCert root = makeSelfSigned(rootOptions);
    CertOptions leafOptions;
    leafOptions.commonName = "hub.test";
    leafOptions.dnsNames = {"hub.test", "localhost"};
    leafOptions.ipNames = {"127.0.0.1"};
    TestCert leaf = makeSigned(root, leafOptions);
    impl_->rootPem = root.certPem();
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = impl_->tls->native_handle();
    // OpenSSL takes its own references to the certificate and key, so leaf may go out of scope.
    SSL_CTX_use_certificate(ctx, leaf.cert.get());
    SSL_CTX_use_PrivateKey(ctx, leaf.key.get());
  }
  // Port 0 lets the system pick a free port, which is read back after binding, so hubs can run
  // side by side.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when no work is pending.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ScriptedHub::~ScriptedHub() {
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  // Makes run() return without waiting for open connections. The join must finish before impl_ is
  // released, since the thread uses it through a raw pointer.
  impl_->ioc.stop();
  impl_->thread.join();
}

int ScriptedHub::port() const {
  return impl_->port;
}

std::string ScriptedHub::address(const std::string& host) const {
  return std::string(impl_->tls ? "https" : "http") + "://" + host + ":" +
         std::to_string(impl_->port);
}

const std::string& ScriptedHub::rootPem() const {
  return impl_->rootPem;
}

void ScriptedHub::setNegotiate(NegotiateAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->negotiate = std::move(answer);
}

// Read when a client's handshake request arrives, so set it before the client connects.
void ScriptedHub::setHandshakeReply(std::optional<std::string> reply) {
  std::lock_guard lock(impl_->mu);
  impl_->handshakeReply = std::move(reply);
}

std::vector<std::string> ScriptedHub::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Hands out each connection once, in the order their handshakes finished, or null on a timeout.
std::shared_ptr<HubConn> ScriptedHub::nextConnection(Wait timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->conns.empty(); })) return nullptr;
  auto conn = std::move(impl_->conns.front());
  impl_->conns.pop_front();
  return conn;
}

}  // namespace ov::testing
