#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ov::testing {
namespace {

// Polls in 50 ms slices so that a stop request is noticed soon. False means stop; a timeout or a
// poll error just goes round again.
bool waitReadable(int fd, std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n > 0) return true;
  }
  return false;
}

// Reads and writes through TLS when ssl is set and straight on the socket when it is null. It owns
// neither: handle frees ssl and serve closes fd.
struct Conn {
  int fd;
  SSL* ssl;
  int read(char* buf, int n) {
    return ssl ? SSL_read(ssl, buf, n) : int(::recv(fd, buf, size_t(n), 0));
  }
  void write(const std::string& s) {
    if (ssl)
      SSL_write(ssl, s.data(), int(s.size()));
    else
      ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }
};

// Returns false if the peer closes, fails or times out before the head and the announced body are
// complete. For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is the 2 characters from
// index 4, "/a".
bool readRequest(Conn& c, SimpleRequest& req) {
  std::string data;
  char buf[4096];
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    int n = c.read(buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, size_t(n));
  }
  std::string head = data.substr(0, headerEnd);
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  req.method = head.substr(0, sp1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  req.headers = head;
  size_t length = 0;
  for (const char* key : {"Content-Length: ", "content-length: "}) {
    if (size_t at = head.find(key); at != std::string::npos)
      length = std::stoul(head.substr(at + std::strlen(key)));
  }
  // The read that completed the head may have gone past the blank line; those bytes are the start
  // of the body.
  req.body = data.substr(headerEnd + 4);
  while (req.body.size() < length) {
    int n = c.read(buf, sizeof buf);
    if (n <= 0) return false;
    req.body.append(buf, size_t(n));
  }
  return true;
}

// Copies until either side ends or both stay silent for 5 s, so one side closing ends both
// directions.
void pipeBoth(int a, int b) {
  char buf[16384];
  while (true) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hangup or error must reach recv, which reports it and ends the loop; skipping it would
      // make poll return at once again and again.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      ::send(i == 0 ? b : a, buf, size_t(n), MSG_NOSIGNAL);
    }
  }
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0 here, so bind picks a free one, and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string TestHttpServer::response(int status, const std::string& reason,
                                     const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TestHttpServer::TestHttpServer(Handler handler, TlsServerOptions tls)
    : handler_(std::move(handler)) {
  if (!tls.chain.empty()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (tls.minVersion || tls.maxVersion) {
      // Old protocol versions need the lowest security level to be offered at all.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "ALL:@SECLEVEL=0");
    }
    if (tls.minVersion) SSL_CTX_set_min_proto_version(ctx_, tls.minVersion);
    if (tls.maxVersion) SSL_CTX_set_max_proto_version(ctx_, tls.maxVersion);
    SSL_CTX_use_certificate(ctx_, tls.chain[0].cert.get());
    SSL_CTX_use_PrivateKey(ctx_, tls.chain[0].key.get());
    for (size_t i = 1; i < tls.chain.size(); ++i) {
      // SSL_CTX_add_extra_chain_cert takes over a reference, unlike SSL_CTX_use_certificate.
      // Without this extra one, the context and tls.chain would both release the same reference.
      X509_up_ref(tls.chain[i].cert.get());
      SSL_CTX_add_extra_chain_cert(ctx_, tls.chain[i].cert.get());
    }
  }
  listenFd_ = listenLoopback(port_);
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

TestHttpServer::~TestHttpServer() {
  thread_.request_stop();
  thread_.join();
  ::close(listenFd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

void TestHttpServer::serve(std::stop_token stop) {
  while (waitReadable(listenFd_, stop)) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

void TestHttpServer::handle(int fd) {
  Conn c{fd, nullptr};
  if (ctx_) {
    c.ssl = SSL_new(ctx_);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      // OpenSSL keeps errors per thread, and this thread serves later connections too, so a failed
      // handshake must not leave its errors behind.
      ERR_clear_error();
      SSL_free(c.ssl);
      return;
    }
    ++handshakes_;
  }
  SimpleRequest req;
  if (readRequest(c, req)) {
    // An empty string from the handler closes the connection without a reply.
    std::string reply = handler_(req);
    if (!reply.empty()) c.write(reply);
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
}

TestProxy::TestProxy(int targetPort) : targetPort_(targetPort) {
  listenFd_ = listenLoopback(port_);
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

TestProxy::~TestProxy() {
  thread_.request_stop();
  thread_.join();
  ::close(listenFd_);
}

std::vector<std::string> TestProxy::requestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void TestProxy::serve(std::stop_token stop) {
  while (waitReadable(listenFd_, stop)) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void TestProxy::handle(int fd) {
  std::string head;
  char ch;
  // Reads single bytes so that nothing after the blank line is taken: a body or tunnelled data is
  // left for pipeBoth.
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1)
    head += ch;
  std::string line = head.substr(0, head.find("\r\n"));
  {
    // Recorded before the target is contacted, so a client that has its answer finds its line in
    // the list, and a refused target still leaves one.
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  int up = connectLoopback(targetPort_);
  if (up < 0) return;
  if (line.rfind("CONNECT ", 0) == 0) {
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
  } else {
    // Forward a plain request with its absolute URL turned back into a path.
    size_t sp1 = head.find(' ');
    size_t scheme = head.find("://", sp1);
    size_t path = head.find('/', scheme + 3);
    std::string forwarded = head.substr(0, sp1 + 1) + head.substr(path);
    ::send(up, forwarded.data(), forwarded.size(), MSG_NOSIGNAL);
  }
  pipeBoth(fd, up);
  ::close(up);
}

FaultyProxy::FaultyProxy(ProxyFault fault) : fault_(fault) {
  listenFd_ = listenLoopback(port_);
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

FaultyProxy::~FaultyProxy() {
  thread_.request_stop();
  thread_.join();
  ::close(listenFd_);
}

std::vector<std::string> FaultyProxy::requestLines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void FaultyProxy::serve(std::stop_token stop) {
  while (waitReadable(listenFd_, stop)) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    handle(fd, stop);
    ::close(fd);
  }
}

void FaultyProxy::handle(int fd, std::stop_token stop) {
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && waitReadable(fd, stop) &&
         ::recv(fd, &ch, 1, 0) == 1)
    head += ch;
  {
    std::lock_guard lock(mu_);
    lines_.push_back(head.substr(0, head.find("\r\n")));
  }
  const std::string body = "<html><body>No way through.</body></html>";
  std::string reply;
  bool keepOpen = false;
  switch (fault_) {
    case ProxyFault::kAuthRequired:
      reply =
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Type: text/html\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      keepOpen = true;
      break;
    case ProxyFault::kForbidden:
      reply = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
      keepOpen = true;
      break;
    case ProxyFault::kClosesAtOnce:
      break;
    case ProxyFault::kClosesMidLine:
      reply = "HTTP/1.1 200 Conn";
      break;
    case ProxyFault::kBadStatusLine:
      reply = "HTTP/1.1 two hundred Connection established\r\n\r\n";
      keepOpen = true;
      break;
  }
  if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  // A proxy that keeps the connection waits for the client to give up on it.
  while (keepOpen && waitReadable(fd, stop)) {
    char buf[256];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
}

}  // namespace ov::testing
