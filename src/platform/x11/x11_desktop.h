#pragma once
// The desktop of an X11 session: displays from XRandR monitors, grabs of the root window through
// MIT-SHM (plain XGetImage where shared memory cannot be used) and the pointer shape from XFixes.
// The server's RandR notifications (screen size, CRTCs, outputs) count as changes of the
// displays, on the desktop's connection and on each grabber's. No X11 header is needed to use it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/desktop.h"

namespace ov {

// The shape code for an X cursor name ("xterm", "pointer", …); kArrow for unknown names.
int cursorCodeForName(std::string_view name);

class X11Desktop : public Desktop {
 public:
  // Connects to `display` ("" for $DISPLAY). Fails when the server cannot be reached.
  static Result<std::unique_ptr<X11Desktop>> open(const std::string& display = "");
  ~X11Desktop() override;

  // The X server asks nobody: everything is granted at once and never taken back.
  Result<DesktopGrant> open(DesktopRequest request) override;
  void close(const DesktopGrant& grant) override;
  // Keys are the RandR monitors' names ("screen", "HDMI-1"), which stay when others come.
  std::vector<Monitor> monitors() override;
  // Counts the RandR notifications the server sent so far.
  std::uint64_t displaysVersion() override;
  Monitor screenBounds() override;
  std::unique_ptr<Capturer> newCapturer() override;
  int cursorShape() override;

 private:
  struct Conn;
  struct Openings;
  explicit X11Desktop(std::string displayName, std::unique_ptr<Conn> conn);
  // Counts the RandR notifications waiting on the connection; with mu_ held.
  void readDisplayEvents();

  const std::string displayName_;
  std::mutex mu_;  // guards conn_ and displayChanges_ (one connection for every query)
  std::unique_ptr<Conn> conn_;
  std::uint64_t displayChanges_ = 0;
  // The open session's `lost`, which a grabber whose connection broke reports to; shared with
  // the grabbers, which may outlive the desktop.
  const std::shared_ptr<Openings> openings_;
};

// The grabber of an X11 desktop, on its own server connection (opened on the first grab). It
// grabs through MIT-SHM; after a few failures in a row (a server that cannot see our shared
// memory) it logs once and reads every later frame with XGetImage. When the server drops its
// connection, it logs why, closes it, reports it once to `lost` and fails every later call.
class X11Capturer : public Capturer {
 public:
  // With `trackChanges`, the server's change reports (DAMAGE, XFixes cursor events) tell which
  // rows to grab; where they are missing every round grabs everything.
  explicit X11Capturer(std::string displayName, bool trackChanges = true,
                       std::function<void(const std::string& why)> lost = {});
  ~X11Capturer() override;

  Error grab(const Monitor& display, std::vector<std::uint8_t>& frame) override;
  void release() override;
  ScreenChanges changes(const Monitor& display) override;
  void waitForChange(std::chrono::milliseconds limit) override;
  void wake() override;
  Error grabRows(const Monitor& display, int top, int bottom,
                 std::vector<std::uint8_t>& frame) override;
  Result<const std::uint8_t*> grabOwn(const Monitor& display, int top, int bottom) override;
  // Whether the server's change reports are in use (after the first grab).
  bool tracksChanges() const;

  // How often the shared-memory image was (re)built, and whether it is in use (false once
  // grabs have fallen back to XGetImage).
  int rebuilds() const;
  bool usingSharedMemory() const;

 private:
  struct State;
  Error grabShared(const Monitor& display, std::vector<std::uint8_t>& frame, size_t stride);

  // Drains the wake-ups raised so far.
  void takeWakeups();
  // After a call that may have met the loss of the connection; the grab's error then.
  Error endIfLost();
  Error grabNow(const Monitor& display, std::vector<std::uint8_t>& frame);
  Error grabRowsNow(const Monitor& display, int top, int bottom, std::vector<std::uint8_t>& frame);
  Result<const std::uint8_t*> grabOwnNow(const Monitor& display, int top, int bottom);

  const std::string displayName_;
  std::unique_ptr<State> st_;
  const int wakeFd_;  // an eventfd that wake() raises and waits poll beside the connection
};

}  // namespace ov
