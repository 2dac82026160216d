#include "frame/startup.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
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

}  // namespace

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
  if (hostMode) hostMode->halt();
  if (app) {
    app->Close();
  } else {
    ui.Destroy();
  }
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

  Error err = ui->RunUI();
  if (err) logf("window failed: %v", err);
  instance->setOnCodeRequested(nullptr);

  logf("exit");
  log.close();
  // The long-lived objects stay alive until the process ends: tasks still running are not
  // waited for and may still reach them.
  (void)http.release();
  (void)ui.release();
  (void)app.release();
  (void)hostMode.release();
  (void)instance.release();
  return err ? 1 : 0;
}

}  // namespace ov
