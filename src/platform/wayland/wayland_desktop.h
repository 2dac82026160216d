#pragma once
// The desktop of a Wayland session, reached through the desktop portal: one display per shared
// stream, pictures from PipeWire, input through the portal's remote-desktop calls.
//
// The portal session is opened on first use (the desktop then asks the person at the screen
// which displays to share and whether to allow remote control) and closed when the last grabber
// goes, that is when the screen streaming of a technician's session ends; the next session asks
// again. When the portal ends a session, the next use asks again too. Displays: left/top are the
// stream's place in the desktop's logical space, width/height the picture's pixels; the display at
// 0,0 is primary (else the first); names are "Display N". Where the compositor sends the pointer
// beside the pictures, its picture gives the shape code (matched against the desktop's cursor
// theme) and its position the pointer position; where it draws the pointer into the pictures the
// shape is always the arrow. Grabbers report the rows that changed, from the compositor's damage
// or a comparison of successive pictures, so an idle screen costs no grab.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/desktop.h"
#include "platform/input_injector.h"
#include "platform/wayland/cursor_shapes.h"
#include "platform/wayland/portal_answers.h"

namespace ov {

class PortalSession;
class PipeWireCapture;

// A display as the portal describes it, with its place in the pixel desktop.
struct WaylandDisplay {
  Monitor monitor;
  PortalStream stream;
};

// Monitors from a grant's streams and the pixel sizes known so far (0 where unknown: the
// logical size is used).
std::vector<WaylandDisplay> waylandDisplays(const std::vector<PortalStream>& streams,
                                            const std::vector<std::pair<int, int>>& pixelSizes);

// The stream position in logical units for a desktop pixel, and the stream's node; nothing when
// the pixel is on no display.
struct StreamPoint {
  std::uint32_t node = 0;
  double x = 0;
  double y = 0;
};
std::optional<StreamPoint> streamPointFor(const std::vector<WaylandDisplay>& displays,
                                          PixelPoint at);

struct WaylandOptions {
  bool input = true;  // ask for keyboard and pointer
  std::chrono::seconds consentLimit{120};
};

class WaylandDesktop : public Desktop {
 public:
  explicit WaylandDesktop(WaylandOptions options = {});
  ~WaylandDesktop() override;

  std::vector<Monitor> monitors() override;
  Monitor screenBounds() override;
  std::unique_ptr<Capturer> newCapturer() override;
  int cursorShape() override;
  // The pointer's desktop pixel from the stream metadata and when it arrived; nothing where the
  // compositor does not send it.
  struct PointerAt {
    PixelPoint at;
    std::chrono::steady_clock::time_point seen;
  };
  std::optional<PointerAt> pointerPosition();

  // What is open now; opens it first when nothing is (this is where the desktop asks the person).
  struct Open {
    std::shared_ptr<PortalSession> session;
    std::shared_ptr<PipeWireCapture> capture;
    std::vector<WaylandDisplay> displays;
  };
  Result<Open> open();
  // What is open now, without asking.
  std::optional<Open> current();

  // Grabbers report their making and their end; the last one to end closes the session.
  void grabberMade();
  void grabberGone();

 private:
  Result<Open> openNow();

  const WaylandOptions options_;
  std::mutex mu_;  // guards current_, displays_, opening_, lastError_, retryAt_ and grabbers_
  std::condition_variable opened_;
  std::optional<Open> current_;
  std::vector<WaylandDisplay> displays_;  // the last ones shared
  bool opening_ = false;
  Error lastError_;
  std::chrono::steady_clock::time_point retryAt_;
  int grabbers_ = 0;

  std::once_flag shapesLoaded_;
  CursorShapes shapes_;  // written once under shapesLoaded_, then only read
  std::mutex shapeMu_;   // guards the last match: shapeNode_, shapeSequence_, shapeCode_
  std::uint32_t shapeNode_ = 0;
  std::uint64_t shapeSequence_ = 0;
  int shapeCode_ = cursor::kArrow;
};

}  // namespace ov
