/*
 * Lets a test play the server side of a hub connection and observe what the code using it does.
 * Outgoing calls are recorded first and then answered from scripted replies; server calls run the
 * other way, from fire into the handlers registered through On. Scripted and registered functions
 * are copied out under the mutex and run after it is released, so they can send or record calls
 * themselves. Raising done_ ends pending waits and makes later calls fail. FakeSession reaches its
 * owner only through ownerGate_, which its Close shuts as the last step.
 */
#include "fake_hub.h"

#include "base/text.h"

namespace ov::testing {

// The condition is tested before the clock, so it runs at least once even with a zero limit.
bool eventually(const std::function<bool()>& pred, Duration limit) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- FakeHub ----

FakeHub::FakeHub() = default;

FakeHub::~FakeHub() {
  // Raised before the joins, so a task waiting on the done signal can finish.
  done_.raise();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock but joined without it: a lost-connection function
    // still running may call methods that need mu_, and joining under the lock would then hang.
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // The last owner may be the lost-connection task itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void FakeHub::reply(const std::string& method, Reply fn) {
  std::lock_guard lock(mu_);
  // A later script for the same method replaces the earlier one.
  replies_[toLowerAscii(method)] = std::move(fn);
}

void FakeHub::replyJson(const std::string& method, std::string resultJson) {
  reply(method, [resultJson](Duration, const HubCall&) -> Result<json::RawJson> {
    return json::RawJson{resultJson};
  });
}

void FakeHub::replyError(const std::string& method, std::string message) {
  reply(method,
        [message](Duration, const HubCall&) -> Result<json::RawJson> { return Error(message); });
}

void FakeHub::replyNever(const std::string& method) {
  reply(method, [this](Duration limit, const HubCall&) -> Result<json::RawJson> {
    // Closing or losing the hub ends the wait early with the closed error; otherwise the caller is
    // blocked for its whole limit.
    if (done_.waitFor(limit)) return errHubClosed();
    return errDeadlineExceeded();
  });
}

bool FakeHub::fire(const std::string& method, std::vector<std::string> argsJson, bool late) {
  // Held while the handler runs, so a handler must not call fire on the same hub: it would wait
  // for itself.
  std::lock_guard dispatch(dispatchMu_);
  HubHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(toLowerAscii(method));
    // `late` lifts only the closed check; a missing handler still gives false.
    if (it == handlers_.end() || (done_.raised() && !late)) return false;
    handler = it->second;
  }
  std::vector<json::RawJson> args;
  for (auto& a : argsJson)
    args.push_back(json::RawJson{std::move(a)});
  (void)handler(args);
  return true;
}

void FakeHub::lose(const std::string& message) {
  // Only the first raise returns true, so a loss after Close, or a second loss, runs no callback.
  if (!done_.raise()) return;
  std::lock_guard lock(mu_);
  // The task gets its own copy of the function and stays in threads_ for the destructor to join.
  if (onClose_) threads_.emplace_back([fn = onClose_, message] { fn(Error(message)); });
}

HubCall FakeHub::record(std::string_view method, const HubArgs& args) {
  // The spelling is kept as sent, so count and waitCall are case-sensitive although reply lookup
  // is not.
  HubCall call{std::string(method), {}};
  for (const HubArg& a : args)
    call.args.push_back(a.json());
  std::lock_guard lock(mu_);
  calls_.push_back(call);
  cv_.notify_all();
  return call;
}

std::vector<HubCall> FakeHub::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeHub::methods() const {
  std::vector<std::string> out;
  for (const HubCall& c : calls())
    out.push_back(c.method);
  return out;
}

size_t FakeHub::count(const std::string& method) const {
  size_t n = 0;
  for (const HubCall& c : calls())
    n += c.method == method;
  return n;
}

bool FakeHub::waitCall(const std::string& method, size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  // The whole list is recounted at each wake-up, so calls made before the wait count too, and n =
  // 0 succeeds at once.
  return cv_.wait_for(lock, limit, [&] {
    size_t seen = 0;
    for (const HubCall& c : calls_)
      seen += c.method == method;
    return seen >= n;
  });
}

bool FakeHub::closedLocally() const {
  std::lock_guard lock(mu_);
  return closedLocally_;
}

bool FakeHub::hasHandler(const std::string& method) const {
  std::lock_guard lock(mu_);
  return handlers_.count(toLowerAscii(method)) > 0;
}

Error FakeHub::Send(std::string_view method, HubArgs args) {
  // Recorded before the closed check, so attempts on a closed hub also show up in calls().
  record(method, args);
  if (done_.raised()) return errHubClosed();
  return {};
}

Result<json::RawJson> FakeHub::InvokeTimeoutRaw(Duration limit, std::string_view method,
                                                HubArgs args) {
  HubCall call = record(method, args);
  if (done_.raised()) return errHubClosed();
  Reply fn;
  {
    std::lock_guard lock(mu_);
    auto it = replies_.find(toLowerAscii(method));
    // Copied so that the reply runs without mu_; one from replyNever would otherwise block
    // recording and lookups for its whole limit.
    if (it != replies_.end()) fn = it->second;
  }
  if (!fn) return json::RawJson{};
  return fn(limit, call);
}

void FakeHub::On(std::string_view method, HubHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[toLowerAscii(method)] = std::move(handler);
}

void FakeHub::OnClose(std::function<void(const Error&)> fn) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(fn);
}

void FakeHub::Close() {
  {
    std::lock_guard lock(mu_);
    closedLocally_ = true;
    // The marker places the close among the recorded calls, so a test can check what was sent
    // before it.
    calls_.push_back(HubCall{"<close>", {}});
    cv_.notify_all();
  }
  // Raised last, so whoever wakes on the signal already sees closedLocally_ set. The
  // lost-connection function is not run.
  done_.raise();
}

// ---- FakeDialer ----

void FakeDialer::push(std::shared_ptr<FakeHub> hub, std::shared_ptr<Signal> gate) {
  std::lock_guard lock(mu_);
  queue_.push_back(Next{std::move(hub), std::move(gate), {}});
}

void FakeDialer::pushError(std::string message) {
  std::lock_guard lock(mu_);
  queue_.push_back(Next{nullptr, nullptr, std::move(message)});
}

DialFn FakeDialer::fn() {
  // Captures the dialer by pointer, so the dialer must outlive the returned function.
  return [this](Clock::time_point, std::stop_token stop) -> Result<std::shared_ptr<HubConnection>> {
    Next next;
    {
      std::lock_guard lock(mu_);
      // An unscripted dial fails here and is not counted by dials().
      if (queue_.empty()) return Error("dial tcp: connection refused");
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    ++dials_;
    // The entry has already left the queue, so a cancelled dial uses it up.
    if (next.gate && !next.gate->waitFor(stop, 10s)) return Error("dial cancelled");
    if (!next.hub) return Error(next.error);
    return std::shared_ptr<HubConnection>(next.hub);
  };
}

// ---- FakeSession ----

FakeSession::~FakeSession() {
  // The owner may drop the last reference from the ending task itself: that thread cannot be
  // joined from within, so it is let go.
  auto finish = [](std::jthread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  };
  // The watcher is finished first because its thread assigns ender_; only afterwards can ender_ be
  // read without a race.
  watcher_.request_stop();
  finish(watcher_);
  finish(ender_);
}

void FakeSession::watch(Duration period) {
  watcher_ = std::jthread([this, period](std::stop_token stop) {
    while (sleepFor(stop, period)) {
      bool admitted = true;
      if (!ownerGate_.run([&] {
            // An owner that is already gone leaves admitted true, so the watch goes on until it is
            // stopped or the gate is shut.
            if (auto owner = args_.owner.lock()) admitted = owner->sessionAdmitted(*this);
          }))
        return;
      if (!admitted) {
        ender_ = std::jthread([this] {
          ownerGate_.run([&] {
            if (auto owner = args_.owner.lock())
              owner->sessionEnded(*this, "Support permission ended. Get a new code to continue.");
          });
        });
        return;
      }
    }
  });
}

Error FakeSession::Start() {
  ++starts_;
  std::lock_guard lock(mu_);
  events_.push_back("start");
  // Empty unless failStart was called; the start is counted and recorded in both cases.
  return startError_;
}

void FakeSession::Close() {
  if (closeGate_) closeGate_->wait();
  // Counted after the gate, so closes() does not move while a test holds Close back.
  ++closes_;
  {
    std::lock_guard lock(mu_);
    events_.push_back("close");
  }
  ownerGate_.shut();
}

void FakeSession::HandleAnswer(std::string sdp) {
  std::lock_guard lock(mu_);
  events_.push_back("answer " + sdp);
}

void FakeSession::HandleAuthResponse(std::string response) {
  std::lock_guard lock(mu_);
  events_.push_back("auth response " + response);
}

void FakeSession::HandleRemoteIce(std::string candidate, std::string sdpMid, int sdpMLineIndex) {
  std::lock_guard lock(mu_);
  // For example, candidate "c", mid "0" and index 1 are recorded as "ice c 0 1".
  events_.push_back("ice " + candidate + " " + sdpMid + " " + std::to_string(sdpMLineIndex));
}

std::vector<std::string> FakeSession::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// ---- SessionFactory ----

NewSessionFn SessionFactory::fn() {
  return [this](NewSessionArgs args) -> std::shared_ptr<RemoteSession> {
    auto s = std::make_shared<FakeSession>(std::move(args));
    std::function<void(FakeSession&)> prepare;
    {
      std::lock_guard lock(mu_);
      made_.push_back(s);
      prepare = prepare_;
    }
    // Runs before the caller gets the session, so failStart or holdClose take effect before Start.
    // The session is already in made_ by then.
    if (prepare) prepare(*s);
    return s;
  };
}

void SessionFactory::onMake(std::function<void(FakeSession&)> fn) {
  std::lock_guard lock(mu_);
  prepare_ = std::move(fn);
}

std::vector<std::shared_ptr<FakeSession>> SessionFactory::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

std::shared_ptr<FakeSession> SessionFactory::last() const {
  std::lock_guard lock(mu_);
  return made_.empty() ? nullptr : made_.back();
}

}  // namespace ov::testing
