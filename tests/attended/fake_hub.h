#pragma once
// In-memory stand-ins for the attended controller's collaborators: a hub whose server side the
// test scripts, a dialer that hands out such hubs, a session that records what it is asked to do
// and a clock the test moves by hand.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "manual_time.h"
#include "session/seam.h"
#include "signalling/hub_link.h"

namespace ov::testing {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, Duration limit = 5s);

struct HubCall {
  std::string method;
  std::vector<std::string> args;  // each argument's JSON text
};

class FakeHub final : public HubConnection {
 public:
  // The server's answer to one call: the raw result or an error. `limit` is the caller's.
  using Reply = std::function<Result<json::RawJson>(Duration limit, const HubCall& call)>;

  FakeHub();
  ~FakeHub() override;

  // Scripts the answer to `method` (case-insensitive); without one a call gets an empty result.
  void reply(const std::string& method, Reply fn);
  void replyJson(const std::string& method, std::string resultJson);
  void replyError(const std::string& method, std::string message);
  // Answers only when the caller's time limit has passed, with a deadline error.
  void replyNever(const std::string& method);

  // A server call: runs its handler as the dispatch loop would, one at a time; false when no
  // handler is registered, or the hub is closed and `late` is not set (`late`: a call that was
  // already queued when the connection shut down).
  bool fire(const std::string& method, std::vector<std::string> argsJson, bool late = false);
  // The connection is lost: the done signal, then the lost-connection function on a new task.
  void lose(const std::string& message);

  std::vector<HubCall> calls() const;
  std::vector<std::string> methods() const;
  size_t count(const std::string& method) const;
  bool waitCall(const std::string& method, size_t n = 1, Duration limit = 5s) const;
  bool closedLocally() const;
  bool hasHandler(const std::string& method) const;

  // --- HubConnection ---
  Error Send(std::string_view method, HubArgs args = {}) override;
  Result<json::RawJson> InvokeTimeoutRaw(Duration limit, std::string_view method,
                                         HubArgs args = {}) override;
  void On(std::string_view method, HubHandler handler) override;
  void OnClose(std::function<void(const Error&)> fn) override;
  const Signal& Done() const override { return done_; }
  void Close() override;

 private:
  HubCall record(std::string_view method, const HubArgs& args);

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, HubHandler> handlers_;
  std::function<void(const Error&)> onClose_;
  std::vector<HubCall> calls_;
  bool closedLocally_ = false;
  std::vector<std::thread> threads_;
  std::mutex dispatchMu_;  // one handler at a time
  Signal done_;
};

// Hands out hubs to App's dial, in order; each dial may be held back by the test.
class FakeDialer {
 public:
  // The next dial returns `hub`; with `gate`, only once the gate is raised.
  void push(std::shared_ptr<FakeHub> hub, std::shared_ptr<Signal> gate = nullptr);
  // The next dial fails with `message`.
  void pushError(std::string message);
  DialFn fn();
  int dials() const { return dials_.load(); }

 private:
  struct Next {
    std::shared_ptr<FakeHub> hub;
    std::shared_ptr<Signal> gate;
    std::string error;
  };
  std::mutex mu_;  // guards queue_
  std::deque<Next> queue_;
  std::atomic<int> dials_{0};
};

class FakeSession final : public RemoteSession {
 public:
  explicit FakeSession(NewSessionArgs args) : args_(std::move(args)) {}
  ~FakeSession() override;

  const NewSessionArgs& args() const { return args_; }
  void failStart(std::string message) { startError_ = Error(std::move(message)); }
  // Close waits until `gate` is raised, as one whose screen or input thread is stuck.
  void holdClose(std::shared_ptr<Signal> gate) { closeGate_ = std::move(gate); }
  // Asks the owner every `period` whether it may go on and, once it may not, reports the end
  // on a new task, as the real session's authorization watcher does.
  void watch(Duration period);

  std::int64_t generation() const override { return args_.generation; }
  const std::string& technician() const override { return args_.technician; }
  Error Start() override;
  void Close() override;
  void HandleAnswer(std::string sdp) override;
  void HandleRemoteIce(std::string candidate, std::string sdpMid, int sdpMLineIndex) override;
  void HandleAuthResponse(std::string response) override;
  // What the ticks allowed, unless the desktop granted no clipboard (denyClipboard).
  bool sharesClipboard() const override { return args_.allowClipboard && clipboardGranted_; }
  // Before Start: the desktop grants no clipboard, as the portal's grant may.
  void denyClipboard() { clipboardGranted_ = false; }

  int starts() const { return starts_.load(); }
  int closes() const { return closes_.load(); }
  std::vector<std::string> events() const;

 private:
  NewSessionArgs args_;
  Error startError_;
  std::atomic<bool> clipboardGranted_{true};
  std::shared_ptr<Signal> closeGate_;
  std::atomic<int> starts_{0};
  std::atomic<int> closes_{0};
  mutable std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
  // As in the real session: the owner is called only until Close has returned.
  CallGate ownerGate_;
  std::jthread watcher_;
  std::jthread ender_;
};

// Records every session App makes and can prepare the next one.
class SessionFactory {
 public:
  NewSessionFn fn();
  // Applied to each session as it is made.
  void onMake(std::function<void(FakeSession&)> fn);
  std::vector<std::shared_ptr<FakeSession>> made() const;
  std::shared_ptr<FakeSession> last() const;

 private:
  mutable std::mutex mu_;  // guards made_ and prepare_
  std::vector<std::shared_ptr<FakeSession>> made_;
  std::function<void(FakeSession&)> prepare_;
};

}  // namespace ov::testing
