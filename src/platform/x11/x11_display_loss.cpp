#include "platform/x11/x11_display_loss.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"

namespace ov {
namespace {

// Set once on the main thread: gMainThread first, then gHandling (released), which every reader
// loads (acquired) before it looks at either.
std::thread::id gMainThread;
std::atomic<const DisplayLossHandling*> gHandling{nullptr};

std::atomic<bool> gLost{false};  // the window's connection (or the server) was found dead
std::mutex gWhyMu;               // guards gWhy
std::string gWhy;

std::string lossText(Display* dpy, int err) {
  const char* name = dpy ? DisplayString(dpy) : "";
  // errno may still hold the non-blocking read's EAGAIN from before the end of the stream.
  if (err == 0 || err == EPIPE || err == ECONNRESET || err == EAGAIN)
    return format("the connection to X display %s was lost (the X server went away)", name);
  return format("the connection to X display %s was lost (%s)", name, std::strerror(err));
}

// A secondary connection's end, before anyone knows whether the server is still there.
std::string secondaryLossText(Display* dpy, int err) {
  const char* name = dpy ? DisplayString(dpy) : "";
  // errno may still hold the non-blocking read's EAGAIN from before the end of the stream.
  if (err == 0 || err == EPIPE || err == ECONNRESET || err == EAGAIN)
    return format("the connection to X display %s was closed by the server", name);
  return format("the connection to X display %s failed (%s)", name, std::strerror(err));
}

std::string why() {
  std::lock_guard lock(gWhyMu);
  return gWhy;
}

[[noreturn]] void waitForTheEnd() {
  for (;;)
    ::pause();
}

using LossNote = std::function<void(std::string_view)>;
std::mutex gSecondaryMu;  // guards gSecondary
std::map<Display*, std::shared_ptr<const LossNote>> gSecondary;

// The handler that was there before ours, for connections that are not ours to judge while no
// ending is installed.
std::mutex gHandlerMu;  // guards gPrevious, gInstalled and every change of the handler
XIOErrorHandler gPrevious = nullptr;
bool gInstalled = false;

int onConnectionLost(Display* dpy);

void takeOverHandler() {
  std::lock_guard lock(gHandlerMu);
  XIOErrorHandler before = XSetIOErrorHandler(onConnectionLost);
  if (before != onConnectionLost) gPrevious = before;
  gInstalled = true;
}

void installHandlerOnce() {
  {
    std::lock_guard lock(gHandlerMu);
    if (gInstalled) return;
  }
  takeOverHandler();
}

XIOErrorHandler previousHandler() {
  std::lock_guard lock(gHandlerMu);
  return gPrevious;
}

std::shared_ptr<const LossNote> secondaryNote(Display* dpy) {
  std::lock_guard lock(gSecondaryMu);
  auto it = gSecondary.find(dpy);
  return it == gSecondary.end() ? nullptr : it->second;
}

// Xlib calls this after the process-wide handler instead of ending the process.
void leaveTheProcessRunning(Display*, void*) {}

// Runs the ending on the main thread: there, now (never returning); elsewhere, by handing it
// over once.
void endTheProcess(const DisplayLossHandling* handling, std::string_view reason) {
  const bool first = !gLost.exchange(true);
  if (first) {
    std::lock_guard lock(gWhyMu);
    gWhy = std::string(reason);
  }
  if (std::this_thread::get_id() == gMainThread) {
    handling->endOnMainThread(why());
    waitForTheEnd();  // not reached: the ending ends the process
  }
  if (first) handling->postToMainThread([handling] { handling->endOnMainThread(why()); });
}

// Xlib's caller must never see this return for the window's connection: Xlib would end the
// process right after it. A secondary connection's caller does see it.
int onConnectionLost(Display* dpy) {
  const int err = errno;
  if (std::shared_ptr<const LossNote> note = secondaryNote(dpy)) {
    (*note)(secondaryLossText(dpy, err));
    return 0;
  }
  const DisplayLossHandling* handling = gHandling.load(std::memory_order_acquire);
  if (!handling) {
    XIOErrorHandler previous = previousHandler();
    return previous ? previous(dpy) : 0;
  }
  endTheProcess(handling, lossText(dpy, err));
  // This connection is unusable and its display stays locked; the process ends shortly.
  waitForTheEnd();
}

}  // namespace

void watchForDisplayLoss(DisplayLossHandling handling) {
  static std::once_flag once;
  std::call_once(once, [&] {
    gMainThread = std::this_thread::get_id();
    // Lives as long as the process.
    gHandling.store(new DisplayLossHandling(std::move(handling)), std::memory_order_release);
    // Again over GDK's, which may have come after a secondary connection installed ours.
    takeOverHandler();
  });
}

void watchSecondaryConnection(Display* dpy, std::function<void(std::string_view why)> onLost) {
  if (!dpy) return;
  installHandlerOnce();
  {
    std::lock_guard lock(gSecondaryMu);
    gSecondary[dpy] = std::make_shared<const LossNote>(std::move(onLost));
  }
  XSetIOErrorExitHandler(dpy, leaveTheProcessRunning, nullptr);
}

void forgetSecondaryConnection(Display* dpy) {
  std::lock_guard lock(gSecondaryMu);
  gSecondary.erase(dpy);
}

bool serverStillThere(const std::string& display) {
  if (Display* probe = XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
    XCloseDisplay(probe);
    return true;
  }
  if (const DisplayLossHandling* handling = gHandling.load(std::memory_order_acquire))
    endTheProcess(
        handling,
        format("the connection to X display %s was lost (the X server went away)", display));
  return false;
}

void ConnectionLoss::note(std::string_view why) {
  {
    std::lock_guard lock(mu_);
    if (why_.empty()) {
      why_ = std::string(why);
      on_ = std::this_thread::get_id();
    }
  }
  lost_.store(true);
}

std::optional<std::string> ConnectionLoss::metHere() const {
  if (!lost_.load()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (on_ != std::this_thread::get_id()) return std::nullopt;
  return why_;
}

}  // namespace ov
