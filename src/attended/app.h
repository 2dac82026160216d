#pragma once
// App: the attended (support-code) mode. It asks the server for a short-lived code, shows it with
// a countdown, shows a technician's request, and on the user's answer creates and starts the
// session. A 3 s heartbeat keeps the code and the session authorised; every way an attempt ends
// goes through Stop, the one ending. Every attempt carries a generation number: Start and every
// ending raise it, and a callback made for an older generation does nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attended/records.h"
#include "base/sync.h"
#include "frame/controllers.h"
#include "platform/ui.h"
#include "session/seam.h"
#include "signalling/hub_link.h"

namespace ov {

struct AppOptions {
  Duration dialTimeout = std::chrono::seconds(20);
  Duration createTimeout = std::chrono::seconds(15);     // "CreateVelloq"
  Duration heartbeatInterval = std::chrono::seconds(3);  // first beat one interval after the code
  Duration heartbeatTimeout = std::chrono::seconds(5);   // "VelloqHeartbeat"
  Duration endTimeout = std::chrono::seconds(3);         // "EndVelloq"
  Duration approveTimeout = std::chrono::seconds(10);    // "ApproveVelloqV2" / "ApproveVelloq"
  Duration declineTimeout = std::chrono::seconds(5);     // "ApproveVelloq" with false
  Duration countdownInterval = std::chrono::seconds(1);
  Duration closeTimer =
      std::chrono::seconds(5);  // quitting destroys the window by then at the latest
  Duration sessionLimit = std::chrono::hours(4);
  Duration leaseLength = std::chrono::seconds(10);  // what a successful beat (or approval) grants
  Duration codeCap = std::chrono::seconds(600);
  Duration requestCap = std::chrono::seconds(60);
  // Allow stays off this long after a request replaced the one on screen: the new account is
  // on screen for that long before it can be allowed.
  Duration replacedPause = std::chrono::seconds(2);
  // Deadlines and the lease are read through this clock; timers and network waits use real time.
  const TimeSource* time = nullptr;  // none: the system's clocks
};

class App final : public AttendedController, public SessionOwner {
 public:
  // `ui` must outlive the App.
  App(UI& ui, DialFn dial, NewSessionFn newSession, AppOptions options = {});
  // Dials the hub of `serverAddress` through `http`, which must outlive the App.
  App(UI& ui, std::string serverAddress, const HttpClient& http, NewSessionFn newSession,
      AppOptions options = {});
  // Closes what is still open (without the ending's window changes) and joins App's tasks.
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- AttendedController (each on a task of its own) ---
  void Start() override;
  void Approve() override;
  void Decline() override;
  void End() override;
  void Close() override;
  void Abandon(Duration limit) override;

  // The one ending of the attempt of `generation`; `message` is shown (empty: "Support session
  // ended."). Does nothing for an old generation or while another ending runs.
  void Stop(std::int64_t generation, std::string_view message);
  // Whether the session of `generation` is authorised now.
  bool Admitted(std::int64_t generation);

  // --- SessionOwner ---
  bool sessionAdmitted(const RemoteSession& session) override;
  void sessionEnded(const RemoteSession& session, std::string_view reason) override;
  void sessionNotice(std::string_view text) override;

  // The current generation.
  std::int64_t generation() const;
  // End of the current lease, nanoseconds since 1970; 0 when nothing is authorised.
  std::int64_t leaseUntil() const { return state_->leaseUntil.load(); }

 private:
  // The fields posted steps read live here, so a step that runs late never touches a dead App.
  struct State {
    std::mutex mu;  // guards every field below except leaseUntil
    std::shared_ptr<HubConnection> hub;
    std::int64_t gen = 0;
    int protocol = 0;
    std::optional<VelloqRequest> pending;
    std::uint64_t requestSerial = 0;  // counts the requests; pendingSerial is pending's number
    std::uint64_t pendingSerial = 0;
    // The request the window shows, as the UI step that showed it recorded it: Allow approves it
    // only while it is still the pending one and Allow was on for it before the click.
    struct Shown {
      std::uint64_t serial = 0;
      bool allowOn = false;
      Clock::time_point allowOnSince{};  // real time
    };
    std::optional<Shown> shown;
    Clock::time_point expires{};
    std::shared_ptr<RemoteSession> session;
    std::string technician;  // the viewer's connection while a session runs
    // What a Stop in progress has taken, for an Abandon that overtakes it.
    std::shared_ptr<HubConnection> endingHub;
    std::string endingTechnician;
    bool stopping = false;
    bool closing = false;
    std::atomic<std::int64_t> leaseUntil{0};  // read and written without mu
  };

  std::shared_ptr<RemoteSession> currentSession(std::int64_t generation);
  void registerHandlers(std::int64_t generation, const std::shared_ptr<HubConnection>& hub);
  void onRequest(std::int64_t generation, VelloqRequest request);
  // Turns Allow on for the request numbered `serial`, when the window still shows it.
  void allowShown(std::int64_t generation, std::uint64_t serial);
  void countdown(std::stop_token stop, std::int64_t generation);
  void heartbeat(std::stop_token stop, std::int64_t generation, std::shared_ptr<HubConnection> hub);
  void finish(std::int64_t generation, std::string_view message);
  // Runs `fn` on a task that the destructor stops and joins.
  void spawn(std::function<void(std::stop_token)> fn);
  std::int64_t wallNanos() const;

  UI& ui_;
  const DialFn dial_;
  const NewSessionFn newSession_;
  const AppOptions options_;
  const TimeSource& time_;
  const std::shared_ptr<State> state_;
  // Lent to sessions, which hold it weakly; let go of after the last session is closed.
  std::shared_ptr<SessionOwner> asOwner_;
  std::stop_source shutdown_;  // requested by the destructor

  TaskSet tasks_{"attended task"};
};

}  // namespace ov
