#include "unattended/unattended_session.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "unattended/auth.h"

namespace ov {

AttemptPause::AttemptPause(Duration unit, Duration cap, const TimeSource* time, size_t remembered)
    : unit_(unit),
      cap_(cap),
      time_(time ? *time : systemTime()),
      remembered_(remembered == 0 ? 1 : remembered) {}

Duration AttemptPause::pauseAfter(int failures) const {
  if (failures <= 0) return Duration::zero();
  Duration pause = unit_;
  for (int i = 1; i < failures && pause < cap_; ++i)
    pause *= 2;
  return std::min(pause, cap_);
}

Duration AttemptPause::left(std::string_view technician) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(technician);
  if (it == records_.end()) return Duration::zero();
  Duration left = it->second.last + pauseAfter(it->second.failures) - time_.now();
  return std::max(left, Duration::zero());
}

int AttemptPause::failures(std::string_view technician) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(technician);
  return it == records_.end() ? 0 : it->second.failures;
}

void AttemptPause::challenged(std::string_view technician) {
  std::lock_guard lock(mu_);
  auto it = records_.find(technician);
  if (it == records_.end()) {
    if (records_.size() >= remembered_) {
      auto oldest = std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
        return a.second.last < b.second.last;
      });
      records_.erase(oldest);
    }
    it = records_.emplace(std::string(technician), Record{}).first;
  }
  if (it->second.failures < 64) ++it->second.failures;
  it->second.last = time_.now();
}

void AttemptPause::succeeded(std::string_view technician) {
  std::lock_guard lock(mu_);
  auto it = records_.find(technician);
  if (it != records_.end()) records_.erase(it);
}

Result<int> checkLeaseRecord(std::string_view raw, std::string_view technician) {
  std::string_view text = json::trimJson(raw);
  // An empty record is treated as null: the fields keep their zero values, and the lifetime of 0
  // is refused below.
  if (text.empty()) text = "null";
  std::string sessionId;
  std::int64_t organizationId = 0, lifetime = 0, protocol = 0;
  if (text != "null") {
    auto obj = json::Object::parse(text);
    if (!obj) return obj.error();
    if (Error e = obj->get("sessionId", sessionId)) return e;
    if (Error e = obj->get("organizationId", organizationId)) return e;
    if (Error e = obj->get("lifetimeSeconds", lifetime)) return e;
    if (Error e = obj->get("protocolVersion", protocol)) return e;
  }
  // The record must name this technician. The upper limit of 10 s bounds how long a session can
  // outlive its last successful renewal.
  if (sessionId != technician || organizationId != 0 || lifetime < 1 || lifetime > 10 ||
      protocol != 1)
    return Error(std::string(kInvalidLease));
  return static_cast<int>(lifetime);
}

UnattendedGate::UnattendedGate(std::shared_ptr<Signaler> hub, std::string technician,
                               UnattendedStartArgs args, TurnConfigFn turnConfig,
                               UnattendedTimings timings, std::shared_ptr<AttemptPause> pause)
    : hub_(std::move(hub)),
      technician_(std::move(technician)),
      args_(std::move(args)),
      turnConfig_(std::move(turnConfig)),
      timings_(timings),
      time_(timings.time ? *timings.time : systemTime()),
      pause_(pause ? std::move(pause) : std::make_shared<AttemptPause>()) {}

UnattendedGate::~UnattendedGate() {
  Stop();
}

void UnattendedGate::Stop() {
  // Raised before the join, so a renewal waiting for its next turn wakes at once.
  stopped_.raise();
  std::jthread renewal;
  {
    std::lock_guard lock(renewMu_);
    // The thread is moved out under the lock and joined outside it. A second Stop finds nothing to
    // join.
    renewal = std::move(renewal_);
  }
  // A thread cannot join itself, so a Stop that runs on the renewal thread takes the other branch.
  if (renewal.joinable() && renewal.get_id() != std::this_thread::get_id()) {
    renewal.request_stop();
    renewal.join();
  } else if (renewal.joinable()) {
    renewal.request_stop();
    renewal.detach();
  }
}

std::int64_t UnattendedGate::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time_.wallNow().time_since_epoch())
      .count();
}

bool UnattendedGate::leaseHolds() const {
  if (!leased_.load()) return true;
  return nowNanos() < leaseUntil_.load();
}

void UnattendedGate::HandleAuthResponse(std::string response) {
  // Never blocks the hub's event task; a second response while one waits is dropped.
  replies_.tryPush(std::move(response));
}

Result<std::pair<std::string, Duration>> UnattendedGate::fetchLease() {
  Result<json::RawJson> raw =
      hub_->InvokeTimeoutRaw(timings_.leaseCall, "GetPeerAuthorization", {technician_});
  if (!raw) return raw.error();
  Result<int> lifetime = checkLeaseRecord(raw->text, technician_);
  if (!lifetime) return lifetime.error();
  return std::make_pair(raw->text, Duration(std::chrono::seconds(*lifetime)));
}

Error UnattendedGate::startLease() {
  // Read before the request, so time spent on the call shortens the lease: sent at 100 s, answered
  // at 102 s with a lifetime of 10, it ends at 110 s and not at 112 s.
  std::int64_t t0 = nowNanos();
  auto lease = fetchLease();
  if (!lease) {
    // A server without leases for this connection: the session is held by its owner alone.
    if (toLowerAscii(lease.error().message()).find("does not exist") != std::string::npos)
      return {};
    return lease.error();
  }
  // The expiry is stored before leased_ is set; the other way round, a check in between would see
  // a lease that ended at 0.
  leaseUntil_.store(t0 +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(lease->second).count());
  leased_.store(true);
  std::lock_guard lock(renewMu_);
  renewal_ = std::jthread(
      [this, reference = lease->first](std::stop_token stop) { renew(stop, reference); });
  return {};
}

void UnattendedGate::renew(std::stop_token stop, std::string reference) {
  for (;;) {
    if (stopped_.waitFor(stop, timings_.renewEvery) || stop.stop_requested()) return;
    // Counted from before the request left, never from the answer.
    std::int64_t t = nowNanos();
    auto lease = fetchLease();
    // The whole raw text must equal the first record, so a change in any field, even the lifetime,
    // ends the authorization. A failed call does so too, with no second try.
    if (!lease || lease->first != reference) {
      logf("unattended: session authorization ended: %v", lease ? Error() : lease.error());
      // Zero lies before any current time, so leaseHolds turns false at once, even with seconds
      // left on the previous lease.
      leaseUntil_.store(0);
      return;
    }
    leaseUntil_.store(t +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(lease->second).count());
  }
}

// The result is ignored because the callers return their own error whether or not the viewer hears
// of the refusal.
void UnattendedGate::refuse(std::string_view text) {
  (void)hub_->InvokeTimeoutRaw(timings_.refusalCall, "SendAuthResult",
                               {technician_, false, std::string(text)});
}

Error UnattendedGate::checkPassword(std::string_view hash) {
  if (hash.size() != kPasswordHashBytes) {
    refuse(kHostPasswordNotSet);
    return Error("no password configured");
  }
  // A technician still paused is refused before any challenge: the pause is no wait that
  // would keep the one session slot taken.
  if (Duration pause = pause_->left(technician_); pause > Duration::zero()) {
    logf("unattended: password attempts paused for %d s",
         std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    refuse(kInvalidCredentials);
    return Error(std::string(kAttemptsPaused));
  }
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(time_.wallNow().time_since_epoch()).count();
  std::string challenge = newChallenge(now);
  // A response that came before this challenge answers none: it is dropped, not counted.
  while (replies_.tryPop()) {
  }
  // The answer's time runs from the moment the challenge goes out (read before sending, so a
  // clock moved by the technician's side once it has the challenge is never missed).
  const auto until = time_.now() + timings_.responseWait;
  // Counted as wrong until the right answer comes: leaving it unanswered costs the same. Counted
  // before it goes out, so the pause runs from a time no answer can precede.
  pause_->challenged(technician_);
  if (Error e = hub_->InvokeTimeoutRaw(timings_.challengeCall, "SendAuthChallenge",
                                       {technician_, challenge})
                    .error())
    return e;
  std::optional<std::string> response;
  // Waits for the response, the session's end or the limit, whichever comes first.
  while (!response) {
    if (stopped_.raised()) return Error("session closed");
    Duration left = until - time_.now();
    if (left <= Duration::zero()) return Error("no authentication response");
    response = replies_.popFor(std::min<Duration>(left, timings_.poll));
  }
  std::int64_t checkedAt =
      std::chrono::duration_cast<std::chrono::seconds>(time_.wallNow().time_since_epoch()).count();
  if (!verifyChallengeResponse(challenge, *response, hash, checkedAt)) {
    logf("unattended: wrong password from viewer");
    refuse(kInvalidCredentials);
    return Error("invalid credentials");
  }
  pause_->succeeded(technician_);
  return {};
}

Error UnattendedGate::Open(const Hooks& hooks) {
  if (Error e = startLease()) return e;
  if (args_.passwordAuth) {
    if (Error e = checkPassword(args_.passwordHash)) return e;
  }
  // Asked only now because the session may have ended during the password wait. A missing hook
  // counts as a refusal.
  if (!hooks.admitted || !hooks.admitted()) return Error("session no longer admitted");
  if (Error e = hub_->InvokeTimeoutRaw(timings_.successCall, "SendAuthResult",
                                       {technician_, true, nullptr})
                    .error())
    return e;
  if (!turnConfig_) return Error("no relay credentials");
  // Relay credentials are requested only after the viewer's success report went through, so a
  // refused viewer causes no such request.
  Result<TurnConfigResponse> turn = turnConfig_(args_);
  if (!turn) return turn.error();
  return hooks.startWebRTC(*turn);
}

}  // namespace ov
