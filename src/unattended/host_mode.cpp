#include "unattended/host_mode.h"

#include <algorithm>
#include <ctime>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "frame/config.h"

namespace ov {
namespace {

constexpr std::string_view kPasswordTooShort = "Use a password of at least 8 characters.";
constexpr std::string_view kPasswordTooLong = "Use a password of at most 128 characters.";
constexpr unsigned kWarnFlags = mb::kIconWarning | mb::kTopmost;
constexpr size_t kMinPassword = 8;
constexpr size_t kMaxPassword = 128;
// Why a session ended when unattended access itself stopped (quitting, uninstall, revocation).
constexpr std::string_view kHaltedText = "Unattended access stopped on this computer.";
// Why a session ended with the host's connection to the server.
constexpr std::string_view kOfflineText = "The host went offline.";
constexpr std::string_view kHubLostText = "The connection to the support server was lost.";
constexpr std::string_view kRevokedEndText =
    "This computer was removed from unattended access on the server.";
// Polling step of the presence wait; every event it waits for is also a raised signal.
constexpr Duration kPresencePoll = std::chrono::milliseconds(50);

// A hub event's argument as text; missing, null or not text counts as empty.
std::string textArg(const std::vector<json::RawJson>& args, size_t i) {
  std::string out;
  // decode returns an error, so a true result here means failure.
  if (i >= args.size() || json::decode(args[i].text, out)) return {};
  return out;
}

int intArg(const std::vector<json::RawJson>& args, size_t i) {
  int out = 0;
  if (i >= args.size() || json::decode(args[i].text, out)) return 0;
  return out;
}

// "123456789" becomes "123 456 789"; an ID of any other length is shown unchanged.
std::string groupedId(std::string_view id) {
  if (id.size() != 9) return std::string(id);
  return std::string(id.substr(0, 3)) + " " + std::string(id.substr(3, 3)) + " " +
         std::string(id.substr(6, 3));
}

std::string clockText(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

// A keyring that has not answered yet (not up, or locked at sign-in) is worth asking again; a
// wrong key or damaged data is not.
bool keyringSilent(const Error& err) {
  // The decision rests on the wording of the error, so rewording that message where it is made
  // would end the retries.
  return err.message().find("secret service") != std::string::npos;
}

// True, and `shown` raised to `order`, when `order` is newer than what is shown.
bool showIfNewer(std::atomic<std::uint64_t>& shown, std::uint64_t order) {
  std::uint64_t now = shown.load();
  while (now < order) {
    if (shown.compare_exchange_weak(now, order)) return true;
  }
  return false;
}

}  // namespace

std::uint64_t HostMode::nextShown() {
  std::lock_guard lock(mu_);
  return nextShownLocked();
}

std::string unattendedEndText(std::string_view reason) {
  // The advice is always the last sentence: "Get a new code to continue." and its kin.
  constexpr std::string_view kCodeAdvice = " Get a new code";
  std::string_view kept = reason;
  if (size_t at = kept.find(kCodeAdvice); at != std::string_view::npos) kept = kept.substr(0, at);
  return std::string(kept);
}

// What one dialled connection shares between its event handlers and the loop in connectOnce. The
// handlers leave a mark in rejected or raise revoked, and the loop acts on it. With room for one
// entry, repeated rejections before the loop looks lead to a single re-registration.
struct HostMode::Connection {
  std::shared_ptr<HubConnection> hub;
  BoundedQueue<int> rejected{1};
  Signal revoked;
};

HostMode::HostMode(HostModeParts parts, HostModeOptions options)
    : ui_(*parts.ui),
      parts_(std::move(parts)),
      options_(options),
      time_(parts_.time ? *parts_.time : systemTime()),
      pause_(std::make_shared<AttemptPause>(options.attemptUnit, options.attemptCap, &time_)),
      asOwner_(lendOwner(*this)),
      refusals_(options.refusalQueue),
      refuser_([this](std::stop_token stop) { refuseBusy(stop); }) {}

HostMode::~HostMode() {
  halt();
  shutdown_.request_stop();
  refuser_.request_stop();
  refusals_.close();
  if (refuser_.joinable()) refuser_.join();
  // A task may spawn another while it ends: stopAll joins those too.
  tasks_.stopAll();
  asOwner_.reset();
}

void HostMode::spawn(std::function<void(std::stop_token)> fn) {
  if (shutdown_.stop_requested()) return;
  tasks_.spawn(std::move(fn));
}

bool HostMode::waitOn(std::stop_token stop, Duration d) const {
  const Clock::time_point until = time_.now() + d;
  for (;;) {
    Duration left = until - time_.now();
    if (left <= Duration::zero()) return !stop.stop_requested();
    // The system's clock is slept on at once; a test's is looked at again now and then.
    if (!sleepFor(stop, parts_.time ? std::min(left, options_.clockPoll) : left)) return false;
  }
}

void HostMode::refuseBusy(std::stop_token stop) {
  while (std::optional<Refusal> r = refusals_.pop(stop)) {
    (void)r->hub->InvokeTimeoutRaw(options_.refusalCall, "SendAuthResult",
                                   {r->technician, false, r->text});
    (void)r->hub->InvokeTimeoutRaw(options_.refusalCall, "CloseSession", {r->technician});
    if (refusals_.size() == 0) dropNoted_.store(false);
  }
}

// Returns a copy, so callers can make slow calls with it without holding mu_. It may be out of
// date by then, which is why the methods that save read it again under changeMu_.
std::optional<HostSettings> HostMode::current() const {
  std::lock_guard lock(mu_);
  return settings_;
}

bool HostMode::online() const {
  std::lock_guard lock(mu_);
  return online_;
}

bool HostMode::hasSession() const {
  std::lock_guard lock(mu_);
  return session_ != nullptr;
}

// --- Window side ---

std::string HostMode::installedText(std::string_view id, bool online, bool session,
                                    std::string_view since) {
  std::string text = "Your ID: " + groupedId(id);
  // A session takes precedence over the online state, so with one present the online argument has
  // no effect.
  if (session) return text + "\r\nA technician is connected since " + std::string(since) + ".";
  text += online ? "  (online)" : "  (connecting\xE2\x80\xA6)";
  return text + "\r\nGive the ID and password to your technician.";
}

void HostMode::Init() {
  spawn([this](std::stop_token stop) { watchMask(stop); });
  // One task asks a keyring that has not answered yet again, for as long as it takes.
  if (loadSettings()) spawn([this](std::stop_token stop) { retryLoad(stop); });
}

void HostMode::watchMask(std::stop_token stop) {
  // A technician of either mode could otherwise read the password off the shared screen and
  // keep access; with no session the user can still read it out.
  std::optional<bool> shown;
  do {
    bool masked = hasSession() || (parts_.attendedRunning && parts_.attendedRunning());
    // An empty shown differs from both true and false, so the first pass always posts the state;
    // after that only a change does.
    if (shown != masked) {
      shown = masked;
      // The posted function holds the ui pointer rather than this, so running it later does not
      // touch the HostMode.
      ui_.Post([ui = &ui_, masked] { ui->setMasked(Control::kHostPassword, masked); });
    }
  } while (sleepFor(stop, options_.maskCheck));
}

bool HostMode::loadSettings() {
  Result<HostSettings> loaded = parts_.store->load();
  if (loaded) {
    {
      std::lock_guard lock(mu_);
      if (settings_) return false;  // installed meanwhile
      settings_ = *loaded;
      unreadableKept_ = false;
    }
    showInstalled();
    start();
    return false;
  }
  if (isNotFound(loaded.error())) {
    showNotInstalled();
    return false;
  }
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (settings_) return false;
    first = !unreadableKept_;
    unreadableKept_ = true;
  }
  if (first) {
    logf("unattended settings unreadable: %v", loaded.error());
    showNotInstalled();
  }
  return keyringSilent(loaded.error());
}

void HostMode::retryLoad(std::stop_token stop) {
  while (waitOn(stop, options_.keyringRetry)) {
    if (!loadSettings()) return;
  }
}

void HostMode::showNotInstalled(std::string_view note) {
  std::string suggestion = parts_.suggestPassword ? parts_.suggestPassword() : std::string();
  std::string info(note.empty() ? kNotInstalledText : note);
  ui_.Post([ui = &ui_, shown = shown_, order = nextShown(), info, suggestion] {
    if (!showIfNewer(*shown, order)) return;
    ui->setWindowText(Control::kHostInfo, info);
    ui->setWindowText(Control::kHostPassword, suggestion);
    ui->setWindowText(Control::kBtnInstall, "Install");
    ui->setEnabled(Control::kBtnInstall, true);
    ui->setEnabled(Control::kHostPassword, true);
    ui->setEnabled(Control::kBtnUninstall, false);
    ui->setEnabled(Control::kBtnHostEnd, false);
  });
}

void HostMode::showInstalled() {
  std::optional<HostSettings> settings;
  bool online = false, session = false;
  std::string since;
  std::uint64_t order = 0;
  {
    std::lock_guard lock(mu_);
    settings = settings_;
    online = online_;
    session = session_ != nullptr;
    since = since_;
    order = nextShownLocked();
  }
  if (!settings) return;
  std::string info = installedText(settings->uniqueId, online, session, since);
  ui_.Post([ui = &ui_, shown = shown_, order, info, password = settings->password, session] {
    if (!showIfNewer(*shown, order)) return;
    ui->setWindowText(Control::kHostInfo, info);
    ui->setWindowText(Control::kHostPassword, password);
    ui->setWindowText(Control::kBtnInstall, "Save password");
    ui->setEnabled(Control::kBtnInstall, true);
    ui->setEnabled(Control::kHostPassword, true);
    ui->setEnabled(Control::kBtnUninstall, true);
    ui->setEnabled(Control::kBtnHostEnd, session);
  });
}

// The redraw after the box also puts back the buttons that InstallOrSave disabled. changePassword
// can call this with changeMu_ held, so nothing here may wait for that lock.
void HostMode::fail(std::string_view message) {
  logf("unattended: %s", message);
  ui_.messageBox(BoxOwner::kMainWindow, message, kProductName, kWarnFlags);
  if (installed()) {
    showInstalled();
  } else {
    showNotInstalled();
  }
}

void HostMode::clearBusy() {
  std::lock_guard lock(mu_);
  busy_ = false;
}

void HostMode::InstallOrSave() {
  std::optional<HostSettings> before;
  bool unreadable = false;
  {
    std::lock_guard lock(mu_);
    if (busy_) return;
    busy_ = true;
    before = settings_;
    unreadable = unreadableKept_;
  }
  struct ClearBusy {
    HostMode* self;
    ~ClearBusy() { self->clearBusy(); }
  } clear{this};

  const std::string password(trimSpace(ui_.Text(Control::kHostPassword)));
  const size_t length = utf8Length(password);
  if (length < kMinPassword || length > kMaxPassword) {
    ui_.messageBox(BoxOwner::kMainWindow,
                   length < kMinPassword ? kPasswordTooShort : kPasswordTooLong, kProductName,
                   kWarnFlags);
    return;
  }
  // A host.dat that did not open may still hold a device ID the technician saved; replacing it
  // is the user's choice.
  if (!before && unreadable &&
      ui_.messageBox(BoxOwner::kMainWindow, kReplaceUnreadableQuestion, kProductName,
                     mb::kYesNo | kWarnFlags) != kIdYes)
    return;
  ui_.Post([ui = &ui_, shown = shown_, order = nextShown()] {
    if (!showIfNewer(*shown, order)) return;
    ui->setEnabled(Control::kBtnInstall, false);
    ui->setEnabled(Control::kBtnUninstall, false);
    ui->setWindowText(Control::kHostInfo, "Saving\xE2\x80\xA6");
  });
  if (before) {
    changePassword(*before, password);
  } else {
    freshInstall(password);
  }
}

void HostMode::changePassword(const HostSettings&, const std::string& password) {
  // The hash is computed before changeMu_ is taken, so a heartbeat or re-registration does not
  // wait for it.
  Result<std::string> hash = parts_.hashPassword(password);
  if (!hash) {
    fail("Could not save the password: " + hash.error().message());
    return;
  }
  std::shared_ptr<RemoteSession> session;
  {
    std::lock_guard change(changeMu_);
    // The settings are read again instead of using the caller's copy: a re-registration may have
    // replaced the ID and token meanwhile, and saving the old copy would bring the previous ones
    // back.
    std::optional<HostSettings> now = current();
    if (!now) return;  // uninstalled meanwhile: nothing is saved, the removal's text stays
    HostSettings copy = *now;
    copy.password = password;
    copy.passwordHash = *hash;
    // The store comes first. If saving fails, settings_ still holds the old password and agrees
    // with what was stored before.
    if (Error e = parts_.store->save(copy)) {
      fail("Could not save the password: " + e.message());
      return;
    }
    std::lock_guard lock(mu_);
    settings_ = copy;
    session = session_;
  }
  // A session let in before the change is cut off. This happens after both locks are released,
  // because sessionEnded takes mu_ itself.
  if (session) sessionEnded(*session, "Password changed.");
  showInstalled();
}

void HostMode::freshInstall(const std::string& password) {
  Result<HostSettings> made = parts_.install->install(parts_.serverAddress, password);
  if (!made) {
    fail(made.error().message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    settings_ = *made;
    unreadableKept_ = false;
  }
  showInstalled();
  // start returns without doing anything while settings_ is empty, so it has to follow the
  // assignment above.
  start();
}

void HostMode::Uninstall() {
  if (!installed()) return;
  if (ui_.messageBox(BoxOwner::kMainWindow, kUninstallQuestion, kProductName,
                     mb::kYesNo | kWarnFlags) != kIdYes)
    return;
  halt();
  {
    // The removal and the reset share one hold of changeMu_. A re-registration or password save
    // either finishes before it or finds no settings afterwards, so it cannot write the removed
    // settings back.
    std::lock_guard change(changeMu_);
    if (Error e = parts_.install->uninstall()) logf("unattended: uninstall: %v", e);
    std::lock_guard lock(mu_);
    settings_.reset();
    unreadableKept_ = false;
  }
  logf("unattended: uninstalled");
  showNotInstalled(kRemovedText);
}

void HostMode::EndSession() {
  std::shared_ptr<RemoteSession> session;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the session alive through its closing, and mu_ is free again when
    // sessionEnded asks for it.
    session = session_;
  }
  if (session) sessionEnded(*session, "Disconnected.");
}

void HostMode::yieldToAttended() {
  std::shared_ptr<RemoteSession> session;
  {
    std::lock_guard lock(mu_);
    session = session_;
  }
  if (session) sessionEnded(*session, "The person at this computer started a support session.");
}

// --- Presence ---

void HostMode::start() {
  std::shared_ptr<std::stop_source> stop;
  {
    std::lock_guard lock(mu_);
    // A set stop_ means a presence task already exists, so a second start changes nothing until
    // halt clears it.
    if (stop_ || !settings_) return;
    stop_ = std::make_shared<std::stop_source>();
    stop = stop_;
  }
  spawn([this, stop](std::stop_token task) {
    // The presence has a stop source of its own, so halt can end it alone. The callback passes the
    // task's stop on to it, which lets the destructor end it as well.
    std::stop_callback forward(task, [stop] { stop->request_stop(); });
    run(stop->get_token());
  });
}

void HostMode::halt() {
  std::shared_ptr<std::stop_source> stop;
  std::shared_ptr<HubConnection> hub;
  std::shared_ptr<RemoteSession> session;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stop_);
    hub = std::move(hub_);
    session = std::move(session_);
    stop_.reset();
    hub_.reset();
    session_.reset();
    online_ = false;
  }
  // The session first: stopped, the presence loop closes its hub at once, and the session's
  // "CloseSession" would be lost. With hub_ taken, the loop admits no one meanwhile.
  if (session) {
    session->noteEnding(kHaltedText);
    session->Close();
  }
  if (stop) stop->request_stop();
  if (hub) hub->Close();
}

void HostMode::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Blocks for as long as the connection lasts. The redraw after it shows the host as connecting
    // while the pause before the next dial runs.
    connectOnce(stop);
    if (stop.stop_requested()) return;  // a halted task publishes nothing
    showInstalled();
    if (!sleepFor(stop, options_.reconnect)) return;
  }
}

// Reads the settings at each call, so an announce right after reregister sends the new ID and
// token. A true result means the hub refused or the call failed.
Error HostMode::announce(const std::shared_ptr<HubConnection>& hub) {
  std::optional<HostSettings> settings = current();
  if (!settings) return Error("not installed");
  return hub
      ->InvokeTimeoutRaw(options_.onlineCall, "HostOnline",
                         {settings->uniqueId, settings->refreshToken})
      .error();
}

bool HostMode::reregister() {
  std::optional<HostSettings> settings = current();
  if (!settings) return false;
  // The server is asked before changeMu_ is taken, so a slow answer does not hold up a password
  // save.
  auto answer = parts_.registration->registerHost(settings->serverUrl, settings->fingerprint,
                                                  settings->refreshToken);
  if (!answer) {
    logf("unattended: re-registration failed: %v", answer.error());
    return false;
  }
  std::lock_guard change(changeMu_);
  std::optional<HostSettings> now = current();
  if (!now) return false;  // uninstalled meanwhile: nothing is saved
  // Just the ID and token are replaced in the newest settings, so a password changed during the
  // request survives.
  HostSettings copy = *now;
  copy.uniqueId = answer->uniqueId;
  copy.refreshToken = answer->refreshToken;
  Error saved = parts_.store->save(copy);
  if (saved) logf("unattended: saving re-registration: %v", saved);
  {
    std::lock_guard lock(mu_);
    // Unlike a password change, this takes effect in memory even when saving failed: the server
    // has already issued the new values. registrationUnsaved_ then has heartbeatTick try the save
    // again.
    settings_ = copy;
    registrationUnsaved_ = static_cast<bool>(saved);
  }
  logf("unattended: re-registered as %s", copy.uniqueId);
  return true;
}

// Runs on the presence loop. Setting leave tells connectOnce to give up the connection, after
// which run dials again.
void HostMode::heartbeatTick(const std::shared_ptr<HubConnection>& hub, bool& leave) {
  {
    // A re-registration that could not be saved is saved again until it is: a server that
    // rotates tokens would refuse the old one at the next start.
    std::lock_guard change(changeMu_);
    std::optional<HostSettings> settings;
    {
      std::lock_guard lock(mu_);
      if (registrationUnsaved_) settings = settings_;
    }
    if (settings && !parts_.store->save(*settings)) {
      std::lock_guard lock(mu_);
      registrationUnsaved_ = false;
    }
  }
  std::optional<HostSettings> settings = current();
  if (!settings) {
    leave = true;
    return;
  }
  Result<int> status = parts_.registration->sendHeartbeat(*settings);
  if (status && *status == 404) {
    // 404 means the server no longer knows the device. It stays connected if it gets a new
    // registration and the hub accepts it on the same connection; if either step fails, the
    // connection is given up.
    if (!reregister() || announce(hub)) leave = true;
    return;
  }
  // Other failures are logged and the connection is kept; the next tick tries again. The 0 stands
  // for a request that brought no status.
  if (!status) {
    logf("unattended: heartbeat %d %v", 0, status.error());
  } else if (*status >= 300) {
    logf("unattended: heartbeat %d %v", *status, Error());
  }
}

void HostMode::connectOnce(std::stop_token stop) {
  std::optional<HostSettings> settings = current();
  if (!settings) return;
  auto dialed = parts_.dial(settings->serverUrl, Clock::now() + options_.dialTimeout, stop);
  if (!dialed) {
    logf("unattended: connect: %v", dialed.error());
    return;
  }
  auto conn = std::make_shared<Connection>();
  conn->hub = *dialed;
  const std::shared_ptr<HubConnection> hub = conn->hub;
  registerHandlers(conn);

  // Everything this connection published is taken back on the way out, but only while it is
  // still this connection's: a reinstall after halt keeps its own.
  auto cleanup = [&](std::string_view why) {
    std::shared_ptr<RemoteSession> session;
    {
      std::lock_guard lock(mu_);
      if (hub_ == hub) {
        hub_.reset();
        online_ = false;
        session = std::move(session_);
        session_.reset();
      }
    }
    if (session) {
      session->noteEnding(why);
      session->Close();
    }
    hub->Close();
  };

  if (Error e = announce(hub)) {
    logf("unattended: HostOnline: %v", e);
    // A device the server forgot while offline is refused here; one heartbeat tells, and a 404
    // registers again instead of failing for ever.
    std::optional<HostSettings> now = current();
    Result<int> status = now ? parts_.registration->sendHeartbeat(*now) : Result<int>(Error("x"));
    if (!(status && *status == 404 && reregister() && !announce(hub))) {
      cleanup(kOfflineText);
      return;
    }
  }
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (stop.stop_requested() || !settings_) {
      hub->Close();
      return;
    }
    hub_ = hub;
    online_ = true;
    id = settings_->uniqueId;
  }
  showInstalled();
  logf("unattended: online as %s", id);

  auto nextTick = Clock::now() + options_.heartbeat;
  std::string_view why = kOfflineText;
  for (;;) {
    if (stop.stop_requested()) break;
    if (conn->revoked.raised()) {
      logf("unattended: registration revoked by the server");
      why = kRevokedEndText;
      spawn([this](std::stop_token) { removeAfterRevocation(); });
      break;
    }
    if (conn->rejected.tryPop()) {
      if (!reregister() || announce(hub)) break;
    }
    if (hub->Done().raised()) {
      logf("unattended: connection lost");
      why = kHubLostText;
      break;
    }
    endLateStart();
    if (Clock::now() >= nextTick) {
      nextTick = Clock::now() + options_.heartbeat;
      bool leave = false;
      heartbeatTick(hub, leave);
      if (leave) break;
    }
    hub->Done().waitFor(stop, kPresencePoll);
  }
  cleanup(why);
}

void HostMode::registerHandlers(const std::shared_ptr<Connection>& conn) {
  // The hub stores these handlers, and the connection owns the hub. Capturing either strongly
  // would form a cycle that keeps both alive for good, so the handlers hold weak pointers and do
  // nothing once the target is gone.
  std::weak_ptr<Connection> weak = conn;
  auto hub = conn->hub;
  std::weak_ptr<HubConnection> weakHub = hub;
  hub->On("IncomingConnection", [this, weakHub](const std::vector<json::RawJson>& args) {
    if (auto h = weakHub.lock()) incoming(h, textArg(args, 0), true);
    return Error();
  });
  hub->On("IncomingAuthorizedConnection", [this, weakHub](const std::vector<json::RawJson>& args) {
    if (auto h = weakHub.lock()) incoming(h, textArg(args, 0), false);
    return Error();
  });
  hub->On("ReceiveAuthResponse", [this](const std::vector<json::RawJson>& args) {
    // Session events are matched by the technician in the first argument; those for anyone but the
    // current session's technician are dropped.
    if (auto s = sessionFor(textArg(args, 0))) s->HandleAuthResponse(textArg(args, 1));
    return Error();
  });
  hub->On("ReceiveSdp", [this](const std::vector<json::RawJson>& args) {
    auto s = sessionFor(textArg(args, 0));
    if (s && textArg(args, 1) == "answer") s->HandleAnswer(textArg(args, 2));
    return Error();
  });
  hub->On("ReceiveIce", [this](const std::vector<json::RawJson>& args) {
    if (auto s = sessionFor(textArg(args, 0)))
      s->HandleRemoteIce(textArg(args, 1), textArg(args, 2), intArg(args, 3));
    return Error();
  });
  hub->On("SessionClosed", [this](const std::vector<json::RawJson>& args) {
    std::string technician = textArg(args, 0);
    if (auto s = sessionFor(technician)) {
      // sessionEnded closes the session, which must not run on the hub's event task.
      spawn([this, s](std::stop_token) { sessionEnded(*s, "The technician disconnected."); });
    }
    return Error();
  });
  hub->On("Error", [weak](const std::vector<json::RawJson>& args) {
    logf("unattended: server rejected device: %s", textArg(args, 0));
    // Just leaves a mark: registering again and announcing are blocking calls, and connectOnce
    // makes them on its own loop.
    if (auto c = weak.lock()) c->rejected.tryPush(1);
    return Error();
  });
  hub->On("RegistrationRevoked", [weak](const std::vector<json::RawJson>&) {
    if (auto c = weak.lock()) c->revoked.raise();
    return Error();
  });
}

std::shared_ptr<RemoteSession> HostMode::sessionFor(std::string_view technician) const {
  // An empty technician is what textArg gives for a missing argument, so it must never match a
  // session.
  if (technician.empty()) return nullptr;
  std::lock_guard lock(mu_);
  if (session_ && session_->technician() == technician) return session_;
  return nullptr;
}

void HostMode::incoming(const std::shared_ptr<HubConnection>& hub, std::string technician,
                        bool passwordAuth) {
  if (technician.empty()) return;
  // A technician still paused after wrong or unanswered challenges is refused before the slot
  // is taken; others are not held back.
  if (passwordAuth) {
    if (Duration left = pause_->left(technician); left > Duration::zero()) {
      logf("unattended: password attempts paused for %d s",
           std::chrono::duration_cast<std::chrono::seconds>(left).count());
      refuse(hub, std::move(technician), kInvalidCredentials);
      return;
    }
  }
  // One technician on the desktop at a time, across both modes.
  const bool attended = parts_.attendedRunning && parts_.attendedRunning();
  auto acceptable = [&] { return !attended && !session_ && settings_ && hub_ == hub; };
  std::optional<HostSettings> settings;
  {
    std::lock_guard lock(mu_);
    if (acceptable()) settings = settings_;
  }
  std::shared_ptr<RemoteSession> session;
  if (settings) {
    UnattendedStartArgs args{passwordAuth, settings->passwordHash, settings->serverUrl,
                             settings->uniqueId, settings->refreshToken};
    UnattendedTimings timings = options_.gate;
    timings.time = &time_;
    const Registration* registration = parts_.registration;
    auto gate = std::make_shared<UnattendedGate>(
        hub, technician, std::move(args),
        [registration](const UnattendedStartArgs& a) {
          return registration->hostTurnConfig(a.serverUrl, a.uniqueId, a.refreshToken);
        },
        timings, pause_);
    session = parts_.newSession({asOwner_, hub, 0, technician, /*allowFiles=*/true,
                                 /*allowClipboard=*/true, std::move(gate)});
  }
  bool admitted = false;
  if (session) {
    std::lock_guard lock(mu_);
    if (acceptable()) {
      session_ = session;
      since_ = clockText(time_.wallNow());
      startDeadline_ = time_.now() + options_.startLimit;
      started_ = false;
      admitted = true;
    }
  }
  if (!admitted) {
    if (session) session->Close();
    refuse(hub, std::move(technician), kSessionLimitReached);
    return;
  }
  logf("unattended: incoming %s connection", passwordAuth ? "password" : "owner");
  spawn([this, session](std::stop_token) {
    if (Error e = session->Start()) {
      logf("unattended: session start: %v", e);
      sessionEnded(*session, "");
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (session_ == session) started_ = true;
    }
    showInstalled();
    ui_.Post([ui = &ui_] { ui->Attention(); });
  });
}

void HostMode::refuse(const std::shared_ptr<HubConnection>& hub, std::string technician,
                      std::string_view text) {
  // The hub's event task must not wait, and a flood of technicians gets no thread each: one
  // worker tells them in turn, and those beyond its queue hear nothing.
  if (refusals_.tryPush(Refusal{hub, std::move(technician), std::string(text)})) return;
  bool expected = false;
  if (dropNoted_.compare_exchange_strong(expected, true))
    logf("unattended: technicians arrive faster than they can be refused; dropping some");
}

void HostMode::endLateStart() {
  std::shared_ptr<RemoteSession> late;
  {
    std::lock_guard lock(mu_);
    if (session_ && !started_ && time_.now() >= startDeadline_) late = session_;
  }
  if (!late) return;
  logf("unattended: %s did not get through the start in time", late->technician());
  sessionEnded(*late, "The technician did not answer in time.");
}

void HostMode::removeAfterRevocation() {
  // Follows the same order as Uninstall but asks nothing: the connection ends first, then the
  // settings go under changeMu_, so a save in progress cannot restore them.
  halt();
  {
    std::lock_guard change(changeMu_);
    if (Error e = parts_.install->uninstall()) logf("unattended: removal: %v", e);
    std::lock_guard lock(mu_);
    settings_.reset();
  }
  showNotInstalled(kRevokedText);
}

// --- Session owner ---

bool HostMode::sessionAdmitted(const RemoteSession& session) {
  std::lock_guard lock(mu_);
  // Admission ends as soon as the session is replaced, the settings are removed or the hub
  // connection is taken back, so the answer holds just for the moment of the call.
  return session_.get() == &session && settings_ && hub_;
}

void HostMode::sessionEnded(const RemoteSession& session, std::string_view reason) {
  bool wasCurrent = false;
  {
    std::lock_guard lock(mu_);
    if (session_.get() == &session) {
      session_.reset();
      wasCurrent = true;
    }
  }
  // Closing twice is harmless; the session stays alive for its own callback's length.
  const_cast<RemoteSession&>(session).noteEnding(reason);
  const_cast<RemoteSession&>(session).Close();
  if (!wasCurrent) return;
  if (!reason.empty()) logf("unattended: session ended: %s", unattendedEndText(reason));
  showInstalled();
}

void HostMode::sessionNotice(std::string_view text) {
  // The text is copied because the view may no longer be valid when the posted function runs.
  ui_.Post([ui = &ui_, t = std::string(text)] { ui->setWindowText(Control::kRequest, t); });
}

}  // namespace ov
