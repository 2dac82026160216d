#pragma once
// Small servers on 127.0.0.1 for tests: an HTTP(S) server answering from a handler, and an
// HTTP proxy that forwards plain requests and tunnels CONNECT.

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.h"

namespace ov::testing {

struct SimpleRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through a proxy
  std::string headers;
  std::string body;
};

struct TlsServerOptions {
  std::vector<TestCert> chain;  // leaf first; empty for plain HTTP
  int minVersion = 0;           // e.g. TLS1_1_VERSION; 0 = library default
  int maxVersion = 0;
};

class TestHttpServer {
 public:
  using Handler = std::function<std::string(const SimpleRequest&)>;  // returns the raw response
  TestHttpServer(Handler handler, TlsServerOptions tls = {});
  ~TestHttpServer();
  int port() const { return port_; }
  int handshakes() const { return handshakes_; }

  static std::string response(int status, const std::string& reason, const std::string& body);

 private:
  void serve(std::stop_token stop);
  void handle(int fd);
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::jthread thread_;
};

class TestProxy {
 public:
  // Every CONNECT or absolute-URL request goes to 127.0.0.1:`targetPort`, whatever host it names.
  explicit TestProxy(int targetPort);
  ~TestProxy();
  int port() const { return port_; }
  std::vector<std::string> requestLines() const;

 private:
  void serve(std::stop_token stop);
  void handle(int fd);
  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::jthread thread_;
};

// How a FaultyProxy answers CONNECT.
enum class ProxyFault {
  kAuthRequired,   // 407 Proxy Authentication Required, the connection kept open
  kForbidden,      // 403 Forbidden, the connection kept open
  kClosesAtOnce,   // reads the request and closes without answering
  kClosesMidLine,  // closes in the middle of its status line
  kBadStatusLine,  // answers with a line that is no HTTP status line
};

// An HTTP proxy that fails every CONNECT in one way; it never reaches any server.
class FaultyProxy {
 public:
  explicit FaultyProxy(ProxyFault fault);
  ~FaultyProxy();
  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requestLines() const;

 private:
  void serve(std::stop_token stop);
  void handle(int fd, std::stop_token stop);
  ProxyFault fault_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::jthread thread_;
};

// Listens on 127.0.0.1 at a free port; returns the socket and sets `port`.
int listenLoopback(int& port);

}  // namespace ov::testing
