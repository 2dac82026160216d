// Shows the real window with callbacks that print what they were called for, one line each:
// "<callback> ui-thread=<0|1>". For looking at the window and for driving it by hand or by script.
//   ui_demo [--background]

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/gtk/gtk_ui.h"

int main(int argc, char** argv) {
  ov::UiOptions options;
  options.background = argc > 1 && std::strcmp(argv[1], "--background") == 0;
  std::unique_ptr<ov::UI> ui = ov::makeGtkUI(options);
  static std::mutex outMu;
  auto report = [&ui](const char* name) {
    return [&ui, name] {
      std::lock_guard lock(outMu);
      std::printf("%s ui-thread=%d\n", name, ui->onUiThread() ? 1 : 0);
      std::fflush(stdout);
    };
  };
  ov::UiCallbacks& cb = ui->callbacks;
  cb.onStart = report("onStart");
  cb.onAllow = report("onAllow");
  cb.onDecline = report("onDecline");
  cb.onEnd = report("onEnd");
  cb.onInstall = report("onInstall");
  cb.onUninstall = report("onUninstall");
  cb.onHostEnd = report("onHostEnd");
  cb.onCodeRequested = report("onCodeRequested");
  cb.onReady = report("onReady");
  cb.onClose = [&ui, close = report("onClose")] {
    close();
    ui->Destroy();
  };
  ov::Error err = ui->RunUI();
  if (err) {
    std::fprintf(stderr, "ui_demo: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
