#pragma once
// The gate every unattended session opens before it shows the screen: the server's authorization
// lease, the password challenge for connections of the "password" kind, the result report and
// the relay credentials; and the lease that limits the session while it runs.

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
#include "session/seam.h"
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

// What the gate takes from the settings.
struct UnattendedStartArgs {
  bool passwordAuth = true;  // "password" kind; false: "owner" kind
  std::string passwordHash;
  std::string serverUrl;
  std::string uniqueId;
  std::string refreshToken;
};

// Fetches the relay credentials for an unattended start.
using TurnConfigFn = std::function<Result<TurnConfigResponse>(const UnattendedStartArgs& args)>;

// The gate of one unattended session: the lease, the response slot and the start. Its renewal
// task ends with Stop.
class UnattendedGate final : public SessionGate {
 public:
  UnattendedGate(std::shared_ptr<Signaler> hub, std::string technician, UnattendedStartArgs args,
                 TurnConfigFn turnConfig, UnattendedTimings timings = {},
                 std::shared_ptr<AttemptPause> pause = nullptr);
  ~UnattendedGate() override;
  UnattendedGate(const UnattendedGate&) = delete;
  UnattendedGate& operator=(const UnattendedGate&) = delete;

  // --- SessionGate ---
  // The whole unattended start: lease, password, success report, relay credentials, offer.
  Error Open(const Hooks& hooks) override;
  // Hands a response to a waiting start without blocking; dropped when one already waits.
  void HandleAuthResponse(std::string response) override;
  // Not leased, or the lease has not run out.
  bool holds() const override { return leaseHolds(); }
  // Ends the renewal task and any wait of the start, and waits for the task.
  void Stop() override;

  const UnattendedStartArgs& startArgs() const { return args_; }
  bool leaseHolds() const;
  bool leased() const { return leased_.load(); }
  std::int64_t leaseUntil() const { return leaseUntil_.load(); }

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
  const UnattendedStartArgs args_;
  const TurnConfigFn turnConfig_;
  const UnattendedTimings timings_;
  const TimeSource& time_;
  const std::shared_ptr<AttemptPause> pause_;
  Signal stopped_;
  BoundedQueue<std::string> replies_{1};
  std::atomic<bool> leased_{false};
  std::atomic<std::int64_t> leaseUntil_{0};
  std::mutex renewMu_;  // guards renewal_
  std::jthread renewal_;
};

// The lease record ("GetPeerAuthorization") checked for `technician`: the lifetime in seconds.
Result<int> checkLeaseRecord(std::string_view raw, std::string_view technician);

}  // namespace ov
