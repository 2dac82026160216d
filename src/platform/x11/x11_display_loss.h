#pragma once
// The X server going away (log-out, a crash). Xlib reports a dead connection to one process-wide
// handler, on whichever thread meets it first, and ends the process if that handler returns;
// GDK's handler ends it at once, from that thread. The handler installed here instead hands the
// ending to the main thread: a worker that meets the loss asks the main thread to end and then
// waits for ever (returning into Xlib would end the process from the worker); the main thread,
// whether it meets the loss itself or is asked, runs the ending, which ends the process.
// No X11 header is needed to use it.
//
// Our own secondary connections (screen capture, input and the clipboard each open one beside
// the window's) are told apart: when one of them breaks while the X server is still there (the
// server dropped that client, its socket failed), only what uses it ends, with a logged reason.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

struct _XDisplay;  // Xlib's Display

namespace ov {

struct DisplayLossHandling {
  // Runs on the main thread, once: a bounded ending that ends the process (it never returns).
  // `why` names the display and the cause.
  std::function<void(std::string_view why)> endOnMainThread;
  // Hands a step to the main thread from any thread, without waiting for it.
  std::function<void(std::function<void()>)> postToMainThread;
};

// Installs the handler over whatever was installed before (GDK installs its own when it opens
// the window's display, so this comes after). Call on the main thread; once per process.
void watchForDisplayLoss(DisplayLossHandling handling);

// Marks `dpy` as a secondary connection of ours. When it breaks, Xlib neither ends the process
// nor reaches the ending above: `onLost` runs instead, on the thread that met the loss and inside
// Xlib, with the reason; it may only note the loss (set a flag, wake a thread). That thread's
// Xlib call then returns, and every later call on the connection fails at once. The owner stops
// using the connection, calls forgetSecondaryConnection and closes it from that same thread
// (Xlib keeps the broken connection locked for it), then asks serverStillThere.
// Installs the process-wide handler when watchForDisplayLoss has not (other connections keep the
// handler that was there before).
void watchSecondaryConnection(_XDisplay* dpy, std::function<void(std::string_view why)> onLost);
// Forgets `dpy`; call before closing it.
void forgetSecondaryConnection(_XDisplay* dpy);
// After a secondary connection broke: true when the X server at `display` ("" for $DISPLAY)
// still takes a new connection. When it does not, the X server itself is gone and the ending
// installed by watchForDisplayLoss runs (on the main thread) as for the window's connection.
bool serverStillThere(const std::string& display);

// What the loss handler of one secondary connection noted: whether it broke, why, and on which
// thread (the only one that may close it). Noted inside Xlib; read by the connection's owner.
class ConnectionLoss {
 public:
  // Keeps the first reason and the thread it came on.
  void note(std::string_view why);
  bool happened() const { return lost_.load(); }
  // The reason, when the calling thread is the one that met the loss.
  std::optional<std::string> metHere() const;

 private:
  std::atomic<bool> lost_{false};
  mutable std::mutex mu_;  // guards why_, on_
  std::string why_;
  std::thread::id on_;
};

}  // namespace ov
