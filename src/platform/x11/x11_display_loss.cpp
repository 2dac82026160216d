#include "platform/x11/x11_display_loss.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"

namespace ov {
namespace {

// Set once on the main thread before the handler is installed; only read afterwards.
std::thread::id gMainThread;
const DisplayLossHandling* gHandling = nullptr;

std::atomic<bool> gLost{false};  // a connection was found dead
std::mutex gWhyMu;               // guards gWhy
std::string gWhy;

std::string lossText(Display* dpy, int err) {
  const char* name = dpy ? DisplayString(dpy) : "";
  if (err == 0 || err == EPIPE || err == ECONNRESET)
    return format("the connection to X display %s was lost (the X server went away)", name);
  return format("the connection to X display %s was lost (%s)", name, std::strerror(err));
}

std::string why() {
  std::lock_guard lock(gWhyMu);
  return gWhy;
}

[[noreturn]] void waitForTheEnd() {
  for (;;)
    ::pause();
}

// Xlib's caller must never see this return: Xlib would end the process right after it.
int onConnectionLost(Display* dpy) {
  const int err = errno;
  const bool first = !gLost.exchange(true);
  if (first) {
    std::lock_guard lock(gWhyMu);
    gWhy = lossText(dpy, err);
  }
  if (std::this_thread::get_id() == gMainThread) {
    gHandling->endOnMainThread(why());
    waitForTheEnd();  // not reached: the ending ends the process
  }
  if (first) gHandling->postToMainThread([] { gHandling->endOnMainThread(why()); });
  // This connection is unusable and its display stays locked; the process ends shortly.
  waitForTheEnd();
}

}  // namespace

void watchForDisplayLoss(DisplayLossHandling handling) {
  static std::once_flag once;
  std::call_once(once, [&] {
    gMainThread = std::this_thread::get_id();
    gHandling = new DisplayLossHandling(std::move(handling));  // lives as long as the process
    XSetIOErrorHandler(onConnectionLost);
  });
}

}  // namespace ov
