#pragma once
// HostMode: the unattended mode. Its window side installs the PC with a password, changes the
// password, uninstalls and ends a session, and keeps the unattended area's texts; its presence
// side keeps the installed PC on the hub ("HostOnline", a 30 s heartbeat, re-registration,
// revocation, a 15 s reconnect), admits one technician at a time and owns that session.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "frame/controllers.h"
#include "platform/ui.h"
#include "session/seam.h"
#include "signalling/hub_link.h"
#include "unattended/install_service.h"
#include "unattended/registration.h"
#include "unattended/settings.h"
#include "unattended/unattended_session.h"

namespace ov {

inline constexpr std::string_view kNotInstalledText =
    "Not installed. Install lets your technician connect at any time with an ID and password, "
    "also after a restart.";
inline constexpr std::string_view kRemovedText =
    "Removed. Your technician can no longer connect with the ID and password.";
inline constexpr std::string_view kRevokedText =
    "This PC was removed from unattended access on the server. Install again if you still need "
    "it.";
inline constexpr std::string_view kUninstallQuestion =
    "Remove unattended access? Your technician will no longer be able to connect with the ID and "
    "password, and Ostrane will not start when you sign in.";
inline constexpr std::string_view kReplaceUnreadableQuestion =
    "Settings for unattended access exist but could not be opened (the keyring may still be "
    "locked). Replace them with a new installation?";

// A session's ending as the unattended user reads it: the advice to get a new support code,
// which the session gives for attended use, is left out; nobody here uses a code.
std::string unattendedEndText(std::string_view reason);

// Opens a hub connection at a server address (the installed host's stored one).
using HostDialFn = std::function<Result<std::shared_ptr<HubConnection>>(
    const std::string& serverUrl, Clock::time_point deadline, std::stop_token stop)>;

struct HostModeParts {
  UI* ui = nullptr;
  std::string serverAddress;  // where a new install registers
  SettingsStore* store = nullptr;
  const Registration* registration = nullptr;
  InstallService* install = nullptr;
  HostDialFn dial;
  // Makes each technician's session, with the gate HostMode hands it.
  NewSessionFn newSession;
  // Whether an attended session runs now; an unattended technician is then refused.
  std::function<bool()> attendedRunning;
  std::function<Result<std::string>(std::string_view password)> hashPassword;
  std::function<std::string()> suggestPassword;
  const TimeSource* time = nullptr;  // none: the system's clocks
};

struct HostModeOptions {
  Duration dialTimeout = std::chrono::seconds(20);
  Duration onlineCall = std::chrono::seconds(10);  // "HostOnline"
  Duration refusalCall = std::chrono::seconds(5);  // "SendAuthResult" false, "CloseSession"
  Duration heartbeat = std::chrono::seconds(30);
  Duration reconnect = std::chrono::seconds(15);
  Duration keyringRetry = std::chrono::seconds(15);
  // How often a wait on HostModeParts::time looks at that clock again.
  Duration clockPoll = std::chrono::milliseconds(50);
  // Refusals of busy technicians waiting for the one worker that tells them; more are dropped.
  size_t refusalQueue = 16;
  Duration attemptUnit = std::chrono::seconds(1);  // first pause after a wrong password
  Duration attemptCap = std::chrono::seconds(60);
  // How long a technician may hold the one session slot before the start is through (lease,
  // challenge and answer); then the slot is freed for the next one.
  Duration startLimit = std::chrono::seconds(30);
  Duration maskCheck = std::chrono::milliseconds(250);  // how often the password mask follows
  UnattendedTimings gate;                               // its clock: HostModeParts::time
};

class HostMode final : public UnattendedController, public SessionOwner {
 public:
  HostMode(HostModeParts parts, HostModeOptions options = {});
  // Halts presence and joins HostMode's tasks.
  ~HostMode() override;
  HostMode(const HostMode&) = delete;
  HostMode& operator=(const HostMode&) = delete;

  // --- UnattendedController ---
  void Init() override;
  void InstallOrSave() override;
  void Uninstall() override;
  void EndSession() override;
  void halt() override;
  bool installed() const override { return current().has_value(); }

  std::optional<HostSettings> current() const;
  bool online() const;
  bool hasSession() const;
  // Ends a running unattended session because the person at the desk approved an attended one.
  void yieldToAttended();

  void start();
  void showNotInstalled(std::string_view note = {});
  void showInstalled();
  void fail(std::string_view message);

  // --- SessionOwner ---
  bool sessionAdmitted(const RemoteSession& session) override;
  void sessionEnded(const RemoteSession& session, std::string_view reason) override;
  void sessionNotice(std::string_view text) override;

  // The text of the unattended area for an installed host.
  static std::string installedText(std::string_view id, bool online, bool session,
                                   std::string_view since);

 private:
  struct Connection;

  void run(std::stop_token stop);
  void connectOnce(std::stop_token stop);
  Error announce(const std::shared_ptr<HubConnection>& hub);
  bool reregister();
  void heartbeatTick(const std::shared_ptr<HubConnection>& hub, bool& leave);
  void registerHandlers(const std::shared_ptr<Connection>& conn);
  void incoming(const std::shared_ptr<HubConnection>& hub, std::string technician,
                bool passwordAuth);
  std::shared_ptr<RemoteSession> sessionFor(std::string_view technician) const;
  // Tells a technician `text` and ends the call, on the refusal worker.
  void refuse(const std::shared_ptr<HubConnection>& hub, std::string technician,
              std::string_view text);
  void removeAfterRevocation();
  // Ends the current session when it is still starting past its deadline.
  void endLateStart();
  // Loads host.dat; true when the keyring has not answered and asking again may help.
  bool loadSettings();
  void changePassword(const HostSettings& before, const std::string& password);
  void freshInstall(const std::string& password);
  void clearBusy();
  // Keeps the password box masked while any session (either mode) shares the screen.
  void watchMask(std::stop_token stop);
  // Runs `fn` on a task that the destructor stops and joins; finished tasks are joined at the
  // next spawn, so none keeps its stack.
  void spawn(std::function<void(std::stop_token)> fn);
  // Waits `d` on HostModeParts::time; false when `stop` came first.
  bool waitOn(std::stop_token stop, Duration d) const;
  // Asks the keyring again every keyringRetry until the settings open or it is no use.
  void retryLoad(std::stop_token stop);
  // Tells one busy technician so, then ends the call; the refusal worker's loop.
  void refuseBusy(std::stop_token stop);

  UI& ui_;
  const HostModeParts parts_;
  const HostModeOptions options_;
  const TimeSource& time_;
  const std::shared_ptr<AttemptPause> pause_;
  // Lent to sessions, which hold it weakly; let go of after the last session is closed.
  std::shared_ptr<SessionOwner> asOwner_;
  // The order number of the host area's state on screen; UI thread (see shownOrder_).
  const std::shared_ptr<std::atomic<std::uint64_t>> shown_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // The next order number for a state of the host area; the caller holds mu_.
  std::uint64_t nextShownLocked() { return ++shownOrder_; }
  std::uint64_t nextShown();

  mutable std::mutex mu_;  // guards every field below
  std::optional<HostSettings> settings_;
  std::shared_ptr<HubConnection> hub_;
  std::shared_ptr<RemoteSession> session_;
  std::string since_;
  Clock::time_point startDeadline_;  // on time_: when a session still starting is ended
  bool started_ = false;             // the current session is through its start
  std::shared_ptr<std::stop_source> stop_;
  bool online_ = false;
  bool busy_ = false;
  bool unreadableKept_ = false;       // host.dat exists but did not open
  bool registrationUnsaved_ = false;  // the last re-registration is not on disk yet
  // Numbers the host area's states in the order they were read; the UI thread shows a state only
  // when it is newer than the one it shows (`shown_`), so a state read before a change and
  // posted after it never overwrites the change.
  std::uint64_t shownOrder_ = 0;

  // One settings change (password, re-registration, uninstall, revocation) at a time, each on
  // the settings current then. Held across disk writes only, never across a network call.
  std::mutex changeMu_;

  std::stop_source shutdown_;
  TaskSet tasks_{"unattended: task"};

  // A busy technician still to be told: one worker works through them, in order.
  struct Refusal {
    std::shared_ptr<HubConnection> hub;
    std::string technician;
    std::string text;
  };
  BoundedQueue<Refusal> refusals_;
  std::atomic<bool> dropNoted_{false};  // a dropped refusal was logged since the queue drained
  std::jthread refuser_;                // last: started once everything it uses exists
};

}  // namespace ov
