#pragma once
// Which windows of an X11 desktop are this program's: a window is ours when the application
// window it shows (the one carrying WM_STATE, found below a window manager's frame) or the
// top-level window itself names this process in _NET_WM_PID. The exact answers ask the server,
// on a connection of its own; the answer for pointer moves comes from the list of top-level
// windows kept from the server's events (read by a thread of its own as they arrive), without a
// round trip. No X11 header is needed to use it.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/own_windows.h"

namespace ov {

class X11OwnWindows : public OwnWindows {
 public:
  // Connects to `display` ("" for $DISPLAY). `ownPid` is the process whose windows are out of
  // reach (0 for this process).
  static Result<std::shared_ptr<X11OwnWindows>> open(const std::string& display = "",
                                                     int ownPid = 0);
  ~X11OwnWindows() override;

  bool windowAtIsOurs(PixelPoint at) override;
  bool moveTargetIsOurs(PixelPoint at) override;
  bool activeWindowIsOurs() override;

  // How often the kept list disagreed with the server about the window under a point and was
  // read afresh.
  long listRestarts();

 private:
  struct Conn;
  explicit X11OwnWindows(std::unique_ptr<Conn> conn);
  void watch(std::stop_token stop);

  std::mutex mu_;  // guards conn_ (the connection and the kept list)
  std::unique_ptr<Conn> conn_;
  std::jthread watcher_;  // reads the server's events as they arrive
};

}  // namespace ov
