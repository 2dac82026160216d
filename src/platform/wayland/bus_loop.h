#pragma once
// A thread of its own with its own GLib main context and a private connection to the session
// bus, on which a remote-desktop session talks to the desktop (the portal's or the compositor's
// own interfaces). Other threads post steps that run there in the order they were posted; input
// calls go out one at a time, each after the reply to the one before. A pointer move that waits
// behind another call gives way to the next move (only the newest waiting move goes out), so a
// slow desktop makes the pointer skip rather than lag more and more. Input still waiting when
// the loop stops (the releases of a session's end) goes out before the session ends, for a
// bounded while. Only the Wayland backend includes this header.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"

namespace ov {

// Owns one GVariant reference.
struct VariantRef {
  GVariant* v = nullptr;
  VariantRef() = default;
  explicit VariantRef(GVariant* v) : v(v) {}
  VariantRef(VariantRef&& o) noexcept : v(o.v) { o.v = nullptr; }
  VariantRef& operator=(VariantRef&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  VariantRef(const VariantRef&) = delete;
  VariantRef& operator=(const VariantRef&) = delete;
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
};

// "<what>: <message>", and frees `error`.
Error gerror(std::string_view what, GError* error);

// The socket a ConnectToEIS reply ("(h)") names, taken out of the reply's descriptor list;
// `sender` ("mutter", "the portal") names who sent it in the errors. Frees `reply` and `fds`.
Result<int> eisSocketOfReply(GVariant* reply, GUnixFDList* fds, std::string_view sender);

// A private connection to the session bus that does not end the program when it closes; the
// caller owns it.
Result<GDBusConnection*> connectSessionBus();

class BusLoop {
 public:
  BusLoop();
  virtual ~BusLoop();
  BusLoop(const BusLoop&) = delete;
  BusLoop& operator=(const BusLoop&) = delete;

  // Starts the thread, connects to the session bus there and runs `begin` on it; returns what
  // `begin` returned. When that is no error the loop goes on running until stop(); else the
  // thread has ended.
  Error run(std::function<Error()> begin);
  // Runs the steps already posted, sends the input calls waiting (for at most kInputFlushLimit),
  // then endSession() and closes the connection; joins the thread. Nothing posted runs
  // afterwards.
  void stop();

  // Runs `step` on the loop thread after every step posted before it; false once the loop is
  // ending.
  bool post(std::function<void()> step);

  // Loop thread only: runs the context until `done` says so, `deadline` passed or `cancel` was
  // stopped; true when `done`.
  bool iterateUntil(const std::function<bool()>& done,
                    std::chrono::steady_clock::time_point deadline, const std::stop_token& cancel);

  // Sends an input call to `target()` when `device` is among `devices`; takes `parameters`
  // (floating). Dropped once the session closed. Calls named kPointerMotionMethod are moves:
  // one waiting at the end of the queue is replaced by the next.
  void postNotify(std::uint32_t device, const char* method, GVariant* parameters);
  static constexpr const char* kPointerMotionMethod = "NotifyPointerMotionAbsolute";
  // How long stop() waits for the input calls still queued to be answered.
  static constexpr auto kInputFlushLimit = std::chrono::milliseconds(500);
  // How long the input call after a session's first pointer move waits. The desktop finds the
  // window under a new pointer only at its next frame: a press sent sooner reaches no window
  // (seen on mutter: the press lost, its release delivered), while the move was answered. The
  // first move is then sent again, with the same pause after it (mutter 48 drops the first one
  // outright).
  static constexpr auto kFirstMoveSettle = std::chrono::milliseconds(100);

  // Set once the desktop ended the session (or we closed it).
  std::atomic<bool> closed{false};

  // Written on the loop thread before run() returns, then only read.
  GMainContext* const context;
  GDBusConnection* bus = nullptr;  // used on the loop thread only
  std::string uniqueName;
  std::uint32_t devices = 0;

 protected:
  // Where input calls go.
  struct Target {
    const char* destination;
    std::string path;
    const char* interface;
    const char* who;  // for the log: "the desktop portal"
  };
  virtual Target target() const = 0;
  // Loop thread, before the connection closes: end the session at the desktop.
  virtual void endSession() {}

 private:
  void drain();
  void notify(const char* method, GVariant* parameters);
  void sendNext();
  // Loop thread: after the first move and its repeat were answered, holds the next call for
  // kFirstMoveSettle.
  void settleFirstMove();
  // Loop thread, after that pause: puts the first move before the waiting calls once more.
  void repeatFirstMove();
  // Loop thread: iterates until no input call waits or is in flight, at most kInputFlushLimit.
  void flushInput();

  GMainLoop* const mainLoop_;
  std::atomic<bool> failedCallLogged_{false};

  std::mutex mu_;                             // guards posted_ and quitting_
  std::deque<std::function<void()>> posted_;  // run on the loop thread in this order
  bool quitting_ = false;

  // Input calls not sent yet, and whether one waits for its reply. Loop thread only.
  std::deque<std::pair<const char*, GVariant*>> waiting_;
  bool inFlight_ = false;  // also while the pause after the first move runs
  const char* inFlightMethod_ = nullptr;
  // The session's first moves answered, up to two (the first and its repeat): each is
  // followed by the pause.
  int firstMovesAnswered_ = 0;
  GSource* settleTimer_ = nullptr;  // the pause after the first move, while it runs
  GVariant* firstMove_ = nullptr;   // the first move's parameters, until it was repeated

  std::jthread thread_;
};

}  // namespace ov
