#pragma once
// The hub connection as a controller (attended or unattended) uses it: the calls of Signaler plus
// handler registration, the lost-connection function, the done signal and the local close. HubLink
// wraps a real Hub; tests put an in-memory hub behind the same interface.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sync.h"
#include "frame/http_client.h"
#include "signalling/hub.h"

namespace ov {

class HubConnection : public Signaler {
 public:
  virtual void On(std::string_view method, HubHandler handler) = 0;
  // Called on a task of its own when the connection is lost, never after Close.
  virtual void OnClose(std::function<void(const Error&)> fn) = 0;
  virtual const Signal& Done() const = 0;
  // Closes the connection locally.
  virtual void Close() = 0;
};

// Opens a hub connection; `deadline` and `stop` bound the dial.
using DialFn = std::function<Result<std::shared_ptr<HubConnection>>(Clock::time_point deadline,
                                                                    std::stop_token stop)>;

// A real hub connection behind HubConnection.
class HubLink : public HubConnection {
 public:
  explicit HubLink(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}

  Error Send(std::string_view method, HubArgs args = {}) override;
  Result<json::RawJson> InvokeTimeoutRaw(Duration limit, std::string_view method,
                                         HubArgs args = {}) override;
  void On(std::string_view method, HubHandler handler) override;
  void OnClose(std::function<void(const Error&)> fn) override;
  const Signal& Done() const override;
  void Close() override;

 private:
  std::shared_ptr<Hub> hub_;
};

// Dials the support server's hub at `serverAddress` with the shared HTTPS client. `http` must
// outlive every dial.
DialFn hubDialer(std::string serverAddress, const HttpClient& http, HubOptions options = {});

}  // namespace ov
