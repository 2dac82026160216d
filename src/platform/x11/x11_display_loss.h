#pragma once
// The X server going away (log-out, a crash). Xlib reports a dead connection to one process-wide
// handler, on whichever thread meets it first, and ends the process if that handler returns;
// GDK's handler ends it at once, from that thread. The handler installed here instead hands the
// ending to the main thread: a worker that meets the loss asks the main thread to end and then
// waits for ever (returning into Xlib would end the process from the worker); the main thread,
// whether it meets the loss itself or is asked, runs the ending, which ends the process.
// No X11 header is needed to use it.

#include <functional>
#include <string_view>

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

}  // namespace ov
