#pragma once
// The process frame: start-up steps in order, the window's callbacks, the close decision.

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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
  // Lets go of every key and button still injected and gives borrowed keycodes back; called as
  // the process ends, after the controllers ended. None: nothing to let go of.
  std::function<void()> releaseInput;
};

// The exit status when the display went away.
inline constexpr int kExitDisplayLost = 3;
// How long the ending after the display went away may take before the process ends anyway.
inline constexpr Duration kDisplayLossEndingLimit = std::chrono::seconds(2);

// The signals that end the process the way quitting does: log-out or a stopped user session
// (SIGHUP), `kill` (SIGTERM) and Ctrl+C (SIGINT).
inline constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
// How long the ending after such a signal may take before the process ends anyway: below the
// 5 s after which quitting destroys the window whatever the ending still waits for, so that a
// stuck ending is told as such.
inline constexpr Duration kSignalEndingLimit = std::chrono::seconds(4);
// The exit status when the ending after `signal` was cut short (a second signal, or the limit).
constexpr int exitAfterCutEnding(int signal) {
  return 128 + signal;
}

// Blocks the ending signals in the calling thread, so that the threads started afterwards
// inherit the mask and only EndingSignals receives them; a disposition inherited as "ignored"
// is reset first, since an ignored signal never arrives. Called first at start, before any
// thread is started.
Error blockEndingSignals();

// The short name of a signal ("SIGTERM").
std::string_view signalName(int signal);

// Receives the ending signals on a thread of its own (they must be blocked in every thread).
// The first starts `begin(signal)` on a task of its own and logs "signal <NAME>: ending"; a
// second signal, or `limit` passing before the process ended, calls `cut(status, why)` on the
// watcher thread, which must end the process.
class EndingSignals {
 public:
  struct Hooks {
    std::function<void(int signal)> begin;
    std::function<void(int status, std::string_view why)> cut;
    Duration limit = kSignalEndingLimit;
  };
  static Result<std::unique_ptr<EndingSignals>> start(Hooks hooks);
  // Stops watching (the signals stay blocked).
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

 private:
  EndingSignals(int signalFd, int stopFd, Hooks hooks);
  void watch();
  // The next ending signal, 0 when `until` passed first, -1 when stopped.
  int next(Clock::time_point until);

  const int signalFd_;
  const int stopFd_;
  const Hooks hooks_;
  std::thread thread_;
};

// Quitting without a question: halts the presence loop, ends an attended session and destroys
// the window (App's Close does so once it has ended what runs), so the message loop ends.
void quitProgram(UI& ui, AttendedController* app, UnattendedController* hostMode);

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
