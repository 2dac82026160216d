#pragma once
// The gate every unattended session opens before it shows the screen: the server's authorization
// lease, the password challenge for connections of the "password" kind, the result report and
// the relay credentials; and the lease that limits the session while it runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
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
inline constexpr std::string_view kAttemptsPaused = "password attempts paused";

struct UnattendedTimings {
  Duration challengeCall = std::chrono::seconds(10);  // "SendAuthChallenge"
  Duration refusalCall = std::chrono::seconds(5);     // "SendAuthResult" false
  Duration successCall = std::chrono::seconds(10);    // "SendAuthResult" true
  Duration leaseCall = std::chrono::seconds(3);       // "GetPeerAuthorization"
  Duration responseWait = std::chrono::seconds(15);
  Duration renewEvery = std::chrono::seconds(2);
  // How often a wait for the response looks at the clock again.
  Duration poll = std::chrono::milliseconds(50);
  // The lease is counted on this clock's wall time (none: the system's).
  const TimeSource* time = nullptr;
};

// Challenges not answered right, in a row, per technician (the identity the server names with
// each connection), across connections and hub connections: a challenge counts as wrong from
// the moment it goes out until the right answer comes, so one left unanswered counts too. After
// n of them the technician is not challenged again for `unit` doubling up to `cap`, counted from
// the last challenge; a right answer starts again from nothing. Another technician is not held
// back. At most `remembered` technicians are kept; beyond that the one challenged longest ago
// is forgotten.
class AttemptPause {
 public:
  explicit AttemptPause(Duration unit = std::chrono::seconds(1),
                        Duration cap = std::chrono::seconds(60), const TimeSource* time = nullptr,
                        size_t remembered = 4096);
  // The pause that follows `failures` in a row: none, then unit, 2 unit, 4 unit … cap.
  Duration pauseAfter(int failures) const;
  // What is left of `technician`'s pause now; zero when they may be challenged.
  Duration left(std::string_view technician) const;
  int failures(std::string_view technician) const;
  // A challenge went out to `technician`.
  void challenged(std::string_view technician);
  // `technician` answered right.
  void succeeded(std::string_view technician);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last;
  };
  const Duration unit_;
  const Duration cap_;
  const TimeSource& time_;
  const size_t remembered_;
  mutable std::mutex mu_;  // guards records_
  std::map<std::string, Record, std::less<>> records_;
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
