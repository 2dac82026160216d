#pragma once
// Which windows of an X11 desktop are this program's: a window is ours when the application
// window it shows (the one carrying WM_STATE, found below a window manager's frame) or the
// top-level window itself names this process in _NET_WM_PID. Every answer asks the server, on a
// connection of its own. No X11 header is needed to use it.

#include <memory>
#include <mutex>
#include <string>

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
  bool activeWindowIsOurs() override;

 private:
  struct Conn;
  explicit X11OwnWindows(std::unique_ptr<Conn> conn);

  std::mutex mu_;  // guards conn_
  std::unique_ptr<Conn> conn_;
};

}  // namespace ov
