#pragma once
// One unattended session as HostMode sees it, and the unattended start that every such session
// runs before it shows the screen: the server's authorization lease, the password challenge for
// connections of the "password" kind, the result report and the relay credentials.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/sync.h"
#include "session/session.h"
#include "signalling/hub.h"

namespace ov {

inline constexpr std::string_view kInvalidLease = "invalid session authorization";
inline constexpr std::string_view kHostPasswordNotSet = "Host password is not set.";
inline constexpr std::string_view kInvalidCredentials = "Invalid credentials.";
inline constexpr std::string_view kSessionLimitReached = "Host session limit reached.";

struct UnattendedTimings {
  Duration challengeCall = std::chrono::seconds(10);  // "SendAuthChallenge"
  Duration refusalCall = std::chrono::seconds(5);     // "SendAuthResult" false
  Duration successCall = std::chrono::seconds(10);    // "SendAuthResult" true
  Duration leaseCall = std::chrono::seconds(3);       // "GetPeerAuthorization"
  Duration responseWait = std::chrono::seconds(15);
  Duration renewEvery = std::chrono::seconds(2);
  // The lease is counted on this clock's wall time (none: the system's).
  const TimeSource* time = nullptr;
};

// Wrong passwords in a row, across connections: each makes the next challenge wait before it is
// sent, from `unit` doubling up to `cap`; a right one starts again from nothing. Without it a
// viewer could reconnect at once after every wrong guess.
class AttemptPause {
 public:
  explicit AttemptPause(Duration unit = std::chrono::seconds(1),
                        Duration cap = std::chrono::seconds(60))
      : unit_(unit), cap_(cap) {}
  Duration next() const;
  void failed();
  void succeeded();

 private:
  const Duration unit_;
  const Duration cap_;
  mutable std::mutex mu_;  // guards failures_
  int failures_ = 0;
};

// What StartUnattended takes from the settings.
struct UnattendedStartArgs {
  bool passwordAuth = true;  // "password" kind; false: "owner" kind
  std::string passwordHash;
  std::string serverUrl;
  std::string uniqueId;
  std::string refreshToken;
};

// What the start asks of the rest of the session.
struct UnattendedHooks {
  std::function<bool()> admitted;  // the session's own admitted(), lease included
  std::function<Result<TurnConfigResponse>(const UnattendedStartArgs& args)> turnConfig;
  std::function<Error(const TurnConfigResponse& turn)> startWebRTC;
};

// The lease, the response slot and the start of one unattended session. Its renewal task ends
// with the session's done signal or with Stop.
class UnattendedGate {
 public:
  UnattendedGate(std::shared_ptr<Signaler> hub, std::string technician, const Signal& done,
                 UnattendedTimings timings = {}, std::shared_ptr<AttemptPause> pause = nullptr);
  ~UnattendedGate();
  UnattendedGate(const UnattendedGate&) = delete;
  UnattendedGate& operator=(const UnattendedGate&) = delete;

  // The whole unattended start; an error ends the session.
  Error Start(const UnattendedStartArgs& args, const UnattendedHooks& hooks);
  // Hands a response to a waiting start without blocking; dropped when one already waits.
  void HandleAuthResponse(std::string response);
  // Not leased, or the lease has not run out.
  bool leaseHolds() const;
  bool leased() const { return leased_.load(); }
  std::int64_t leaseUntil() const { return leaseUntil_.load(); }
  // Ends the renewal task and waits for it.
  void Stop();

  // One lease request: the raw record and its lifetime.
  Result<std::pair<std::string, Duration>> fetchLease();
  Error startLease();

 private:
  Error checkPassword(std::string_view hash);
  void renew(std::stop_token stop, std::string reference);
  std::int64_t nowNanos() const;
  void refuse(std::string_view text);

  const std::shared_ptr<Signaler> hub_;
  const std::string technician_;
  const Signal& done_;
  const UnattendedTimings timings_;
  const TimeSource& time_;
  const std::shared_ptr<AttemptPause> pause_;
  BoundedQueue<std::string> replies_{1};
  std::atomic<bool> leased_{false};
  std::atomic<std::int64_t> leaseUntil_{0};
  std::mutex renewMu_;  // guards renewal_
  std::jthread renewal_;
};

class UnattendedSession;

// What an unattended session asks of HostMode.
class UnattendedOwner {
 public:
  virtual ~UnattendedOwner() = default;
  virtual bool sessionAdmitted(const UnattendedSession& session) = 0;
  // Called on a task of its own; the owner closes the session.
  virtual void sessionEnded(const UnattendedSession& session, std::string_view reason) = 0;
  virtual void sessionNotice(std::string_view text) = 0;
};

class UnattendedSession {
 public:
  virtual ~UnattendedSession() = default;
  virtual const std::string& technician() const = 0;
  virtual Error StartUnattended(const UnattendedStartArgs& args) = 0;
  virtual void HandleAuthResponse(std::string response) = 0;
  virtual void HandleAnswer(std::string sdp) = 0;
  virtual void HandleRemoteIce(std::string candidate, std::string sdpMid, int sdpMLineIndex) = 0;
  // Safe to call more than once, from any thread.
  virtual void Close() = 0;
};

struct NewUnattendedArgs {
  UnattendedOwner* owner = nullptr;  // outlives the session's calls (it closes the session)
  std::shared_ptr<Signaler> hub;
  std::string technician;
  std::shared_ptr<AttemptPause> pause;
};
using NewUnattendedSessionFn =
    std::function<std::shared_ptr<UnattendedSession>(NewUnattendedArgs args)>;

// The lease record ("GetPeerAuthorization") checked for `technician`: the lifetime in seconds.
Result<int> checkLeaseRecord(std::string_view raw, std::string_view technician);

}  // namespace ov
