// The program: real backends wired into the process frame.

#include <cstdio>
#include <cstdlib>

#include "attended/app.h"
#include "frame/config.h"
#include "frame/startup.h"
#include "platform/gtk/gtk_ui.h"
#include "platform/linux/places.h"
#include "platform/linux/single_instance.h"
#include "platform/ui.h"

namespace {

// The session an approved request starts.
ov::NewSessionFn newAttendedSession() {
  return [](ov::NewSessionArgs) -> std::shared_ptr<ov::AttendedSession> { return nullptr; };
}

}  // namespace

int main(int argc, char** argv) {
  static const ov::LinuxPlaces places;
  ov::StartupParts parts;
  parts.places = &places;
  parts.makeSingleInstance = [] {
    return ov::LinuxSingleInstance::forCurrentDisplay(places.runtimeDir());
  };
  parts.makeUI = [](const ov::UiOptions& options) { return ov::makeGtkUI(options); };
  parts.warnWithoutWindow = [](std::string_view text) {
    ov::messageBoxWithoutWindow(text, ov::kProductName, ov::mb::kOk | ov::mb::kIconWarning);
  };
  parts.makeApp = [](ov::UI& ui, const std::string& server, ov::HttpClient& http) {
    return std::make_unique<ov::App>(ui, server, http, newAttendedSession());
  };
  parts.rcServer = std::getenv("RC_SERVER");
  int code = ov::runProgram(argc, argv, std::move(parts));
  // Tasks still running are not waited for, and nothing is torn down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
