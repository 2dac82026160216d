#include "frame/startup.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/sync.h"
#include "frame/config.h"

namespace ov {
namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

sigset_t endingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals)
    sigaddset(&set, sig);
  return set;
}

// The process ends once, on one road: the window's end (the message loop returning) or an
// ending cut short. Whichever claims it first decides the exit status.
std::atomic<bool> gExitClaimed{false};

bool claimExit() {
  bool expected = false;
  return gExitClaimed.compare_exchange_strong(expected, true);
}

// How long the window's road, once it has claimed the exit, may take before an ending cut short
// ends the process anyway.
constexpr auto kWindowRoadGrace = std::chrono::seconds(1);

// Ends the process after a signal's ending was cut short: input let go of (within a moment: the
// X server may be what is stuck), the log closed.
[[noreturn]] void endCutShort(const std::function<void()>& releaseInput, int status,
                              std::string_view why) {
  if (!claimExit()) {
    // The message loop has ended and that road is ending the process; it gets a moment.
    std::this_thread::sleep_for(kWindowRoadGrace);
    logf("%s: the ending on the window's road did not finish: exit now", why);
    processLog().close();
    std::_Exit(status);
  }
  logf("%s: exit now", why);
  if (releaseInput) {
    auto released = std::make_shared<Signal>();
    spawnDetached("input release", [releaseInput, released] {
      releaseInput();
      released->raise();
    });
    if (!released->waitFor(std::chrono::seconds(1))) logf("input release did not finish in time");
  }
  logf("exit");
  processLog().close();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

Error blockEndingSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kEndingSignals) {
    if (::sigaction(sig, &dfl, nullptr) != 0)
      return errorf("signal %s: %s", signalName(sig), std::strerror(errno));
  }
  const sigset_t set = endingSignalSet();
  if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0)
    return errorf("blocking the ending signals: %s", std::strerror(e));
  return {};
}

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "an unexpected signal";
  }
}

Result<std::unique_ptr<EndingSignals>> EndingSignals::start(Hooks hooks) {
  const sigset_t set = endingSignalSet();
  int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd < 0) return errorf("signalfd: %s", std::strerror(errno));
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    Error e = errorf("eventfd: %s", std::strerror(errno));
    ::close(signalFd);
    return e;
  }
  return std::unique_ptr<EndingSignals>(new EndingSignals(signalFd, stopFd, std::move(hooks)));
}

EndingSignals::EndingSignals(int signalFd, int stopFd, Hooks hooks)
    : signalFd_(signalFd), stopFd_(stopFd), hooks_(std::move(hooks)) {
  thread_ = std::thread([this] { watch(); });
}

EndingSignals::~EndingSignals() {
  const std::uint64_t one = 1;
  while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(signalFd_);
  ::close(stopFd_);
}

int EndingSignals::next(Clock::time_point until) {
  for (;;) {
    int timeout = -1;
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return 0;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
    }
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      logf("signals: poll: %s", std::strerror(errno));
      return -1;
    }
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return -1;
    signalfd_siginfo info{};
    ssize_t n = ::read(signalFd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    logf("signals: short read from signalfd");
    return -1;
  }
}

void EndingSignals::watch() {
  const int first = next(Clock::time_point::max());
  if (first <= 0) return;
  logf("signal %s: ending", signalName(first));
  const Clock::time_point deadline = Clock::now() + hooks_.limit;
  // The ending waits on the network and on the UI thread: never on this thread, which must
  // still see a second signal and the limit.
  spawnDetached("signal ending", [begin = hooks_.begin, first] { begin(first); });
  const int second = next(deadline);
  if (second < 0) return;
  if (second == 0) {
    hooks_.cut(exitAfterCutEnding(first), "the ending did not finish in time");
    return;
  }
  hooks_.cut(exitAfterCutEnding(second),
             std::string("signal ") + std::string(signalName(second)) + " again");
}

void quitProgram(UI& ui, AttendedController* app, UnattendedController* hostMode) {
  if (hostMode) hostMode->halt();
  if (app) {
    app->Close();
  } else {
    ui.Destroy();
  }
}

void bindCallbacks(UI& ui, AttendedController* app, UnattendedController* hostMode,
                   bool background) {
  UiCallbacks& cb = ui.callbacks;
  if (app) {
    cb.onStart = [app] { app->Start(); };
    cb.onAllow = [app] { app->Approve(); };
    cb.onDecline = [app] { app->Decline(); };
    cb.onEnd = [app] { app->End(); };
    cb.onCodeRequested = [app] { app->Start(); };
  }
  if (hostMode) {
    cb.onInstall = [hostMode] { hostMode->InstallOrSave(); };
    cb.onUninstall = [hostMode] { hostMode->Uninstall(); };
    cb.onHostEnd = [hostMode] { hostMode->EndSession(); };
  }
  cb.onReady = [app, hostMode, background] {
    if (hostMode) spawnDetached("host mode init", [hostMode] { hostMode->Init(); });
    // A normal start asks for a support code at once.
    if (app && !background) spawnDetached("support code", [app] { app->Start(); });
  };
  cb.onClose = [&ui, app, hostMode] { decideClose(ui, app, hostMode); };
}

void decideClose(UI& ui, AttendedController* app, UnattendedController* hostMode) {
  if (hostMode && hostMode->installed()) {
    int answer = ui.messageBox(BoxOwner::kMainWindow, kKeepRunningQuestion, kProductName,
                               mb::kYesNoCancel | mb::kIconInformation | mb::kTopmost);
    if (answer == kIdYes) {
      ui.Post([&ui] { ui.Minimize(); });
      return;
    }
    if (answer != kIdNo) return;
  }
  quitProgram(ui, app, hostMode);
}

void endAfterDisplayLoss(AttendedController* app, UnattendedController* hostMode,
                         std::string_view why, Duration limit) {
  logf("%s: ending", why);
  // The ending runs on a task of its own, so that a part stuck on the dead display cannot hold
  // the process up past the limit.
  auto told = std::make_shared<Signal>();
  const Duration share = limit * 3 / 4;  // the rest is for closing the hub connection
  spawnDetached("display lost", [app, hostMode, told, share] {
    if (app) app->Abandon(share);
    if (hostMode) hostMode->halt();
    told->raise();
  });
  if (!told->waitFor(limit)) logf("the ending did not finish in time");
  logf("exit: the display is gone");
  processLog().close();
  std::fflush(nullptr);
  std::_Exit(kExitDisplayLost);
}

Error hardenProcess() {
  const rlimit noCore{0, 0};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0)
    return errorf("no core files: %s", std::strerror(errno));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return errorf("not dumpable: %s", std::strerror(errno));
  return {};
}

int runProgram(int argc, const char* const* argv, StartupParts parts) {
  // Before any thread starts, so that every thread inherits the mask. Logged once the log is open.
  const Error blocked = blockEndingSignals();
  // Before anything holds a secret. A failure is logged once the log is open.
  const Error hardened = hardenProcess();
  // A peer that goes away mid-write must give an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  const bool background = backgroundSwitch(argc, argv);

  std::unique_ptr<SingleInstance> instance = parts.makeSingleInstance();
  if (!instance->claim()) return 0;

  if (background && !fileExists(settingsPath(*parts.places))) return 0;

  LogFile& log = processLog();
  (void)log.open(logFilePath(*parts.places));  // without a log the program runs on
  if (hardened) logf("%v", hardened);
  if (blocked) logf("%v", blocked);

  const std::string server = resolveServerAddress(parts.rcServer);
  auto url = validateServerAddress(server);
  if (!url) {
    logf("%s", url.error().message());
    std::fprintf(stderr, "%s\n", url.error().message().c_str());
    if (parts.warnWithoutWindow) parts.warnWithoutWindow(url.error().message());
    log.close();
    return 1;
  }

  logf("starting %s, server %s, background %v", kVersion, url->host, background);

  auto http = std::make_unique<HttpClient>(tlsConfig(url->hostname()));

  std::unique_ptr<UI> ui = parts.makeUI(UiOptions{.background = background});
  std::unique_ptr<AttendedController> app =
      parts.makeApp ? parts.makeApp(*ui, server, *http) : nullptr;
  std::unique_ptr<UnattendedController> hostMode =
      parts.makeHostMode ? parts.makeHostMode(*ui, server, *http) : nullptr;

  bindCallbacks(*ui, app.get(), hostMode.get(), background);
  if (parts.watchDisplay) {
    // The controllers are never destroyed (see below), so the ending may reach them.
    AttendedController* a = app.get();
    UnattendedController* h = hostMode.get();
    UI* u = ui.get();
    auto ready = std::move(ui->callbacks.onReady);
    ui->callbacks.onReady = [u, a, h, ready, watch = parts.watchDisplay] {
      watch(*u, [a, h](std::string_view why) { endAfterDisplayLoss(a, h, why); });
      if (ready) ready();
    };
  }
  UI* window = ui.get();
  instance->setOnCodeRequested([window] { window->RequestCode(); });

  // A signal ends the program as quitting does; the message loop's end then ends the process.
  auto signals = EndingSignals::start(
      {.begin = [window, a = app.get(), h = hostMode.get()](int) { quitProgram(*window, a, h); },
       .cut = [release = parts.releaseInput](
                  int status, std::string_view why) { endCutShort(release, status, why); },
       .limit = kSignalEndingLimit});
  if (!signals) logf("the ending signals are not watched: %v", signals.error());

  Error err = ui->RunUI();
  if (err) logf("window failed: %v", err);
  // An ending cut short is ending the process with its own status: this thread waits for it.
  if (!claimExit()) {
    for (;;)
      ::pause();
  }
  instance->setOnCodeRequested(nullptr);
  if (parts.releaseInput) parts.releaseInput();

  logf("exit");
  log.close();
  // The long-lived objects stay alive until the process ends: tasks still running are not
  // waited for and may still reach them.
  (void)http.release();
  (void)ui.release();
  (void)app.release();
  (void)hostMode.release();
  (void)instance.release();
  // The watcher stays: a signal while the process ends still ends it within the limit.
  if (signals) (void)signals->release();
  return err ? 1 : 0;
}

}  // namespace ov
