#pragma once
// The process frame: start-up steps in order, the window's callbacks, the close decision.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "frame/controllers.h"
#include "frame/http_client.h"
#include "platform/places.h"
#include "platform/single_instance.h"
#include "platform/ui.h"

namespace ov {

inline constexpr std::string_view kKeepRunningQuestion =
    "Keep Ostrane running in the background so your technician can connect with your ID and "
    "password?\r\n\r\nYes: minimize the window.\r\nNo: quit now. Ostrane starts again when you "
    "next sign in.";

// Everything start-up reaches the desktop and the controllers through.
struct StartupParts {
  const Places* places = nullptr;
  std::function<std::unique_ptr<SingleInstance>()> makeSingleInstance;
  std::function<std::unique_ptr<UI>(const UiOptions&)> makeUI;
  // A message box with no window (the RC_SERVER warning): returns when dismissed.
  std::function<void(std::string_view text)> warnWithoutWindow;
  // Builds the controllers once the window object and the HTTPS client exist. Either may be
  // missing while that part of the program is not built in.
  std::function<std::unique_ptr<AttendedController>(UI&, const std::string& server, HttpClient&)>
      makeApp;
  std::function<std::unique_ptr<UnattendedController>(UI&, const std::string& server, HttpClient&)>
      makeHostMode;
  const char* rcServer = nullptr;  // the RC_SERVER value
  // Called on the UI thread once the window's display is open. It arranges for `endProcess` to
  // run on the main thread when the display goes away; `endProcess` ends the process.
  std::function<void(UI&, std::function<void(std::string_view why)> endProcess)> watchDisplay;
};

// The exit status when the display went away.
inline constexpr int kExitDisplayLost = 3;
// How long the ending after the display went away may take before the process ends anyway.
inline constexpr Duration kDisplayLossEndingLimit = std::chrono::seconds(2);

// Keeps the process's memory (the settings key, passwords, tokens) out of core files and away
// from other processes of this user: not dumpable, no core file. Called first at start.
Error hardenProcess();

// Runs the program; returns the process exit code.
int runProgram(int argc, const char* const* argv, StartupParts parts);

// Binds the window's callbacks to the controllers.
void bindCallbacks(UI& ui, AttendedController* app, UnattendedController* hostMode,
                   bool background);

// The window-close decision (runs on its own task).
void decideClose(UI& ui, AttendedController* app, UnattendedController* hostMode);

// The display went away: on the calling (main) thread, tells the server what is over, waiting
// at most `limit`, logs why and ends the process with kExitDisplayLost.
[[noreturn]] void endAfterDisplayLoss(AttendedController* app, UnattendedController* hostMode,
                                      std::string_view why,
                                      Duration limit = kDisplayLossEndingLimit);

}  // namespace ov
