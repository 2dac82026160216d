#pragma once
// A hub server for tests, on 127.0.0.1, plain or TLS: it answers the negotiate request as told,
// accepts WebSocket connections, reads the client's handshake request and answers it with any
// bytes (or never), and then lets the test send any bytes in any message split, read what the
// client sent, stay silent or drop the connection.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ov::testing {

using namespace std::chrono_literals;
using Wait = std::chrono::milliseconds;

struct NegotiateAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string body = R"({"negotiateVersion":1,"connectionId":"cid-1","connectionToken":"tok-1"})";
};

// One accepted WebSocket connection, seen from the server.
class HubConn {
 public:
  // What the I/O side offers to the test side.
  struct Link {
    virtual ~Link() = default;
    virtual bool send(std::string bytes) = 0;
    virtual void drop() = 0;
  };

  HubConn(std::string target, std::string handshakeRequest)
      : target_(std::move(target)), handshakeRequest_(std::move(handshakeRequest)) {}
  ~HubConn();

  const std::string& target() const { return target_; }  // the upgrade request's target
  const std::string& handshakeRequest() const { return handshakeRequest_; }

  // The next whole message from the client, pings included.
  std::optional<std::string> nextMessage(Wait timeout = 5000ms);
  // The next record from the client, without its separator; pings are skipped.
  std::optional<std::string> nextRecord(Wait timeout = 5000ms);
  // Sends one text message holding exactly `bytes`.
  bool send(std::string bytes);
  // Closes the TCP connection without any closing handshake.
  void drop();
  // True once the client has closed the connection (or it was dropped).
  bool waitClosed(Wait timeout = 5000ms);

  // Called by the I/O side.
  void attach(std::shared_ptr<Link> link);
  void received(std::string message);
  void ended();

 private:
  const std::string target_;
  const std::string handshakeRequest_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  std::deque<std::string> records_;
  std::string partial_;
  bool closed_ = false;
  std::shared_ptr<Link> link_;
};

class ScriptedHub {
 public:
  explicit ScriptedHub(bool tls = false);
  ~ScriptedHub();
  ScriptedHub(const ScriptedHub&) = delete;
  ScriptedHub& operator=(const ScriptedHub&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" or "https://…" with the given host name.
  std::string address(const std::string& host = "127.0.0.1") const;
  // The root that signed the TLS server's certificate (for hub.test, localhost, 127.0.0.1).
  const std::string& rootPem() const;

  void setNegotiate(NegotiateAnswer answer);
  // The reply to the client's handshake request, sent as one message; nothing: never answer.
  void setHandshakeReply(std::optional<std::string> reply);
  // "METHOD target" of every request that was not a WebSocket upgrade.
  std::vector<std::string> requests() const;

  // The next WebSocket connection whose handshake request has been read (and answered).
  std::shared_ptr<HubConn> nextConnection(Wait timeout = 5000ms);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ov::testing
