#pragma once
// The desktop of a Wayland session: one display per shared stream, pictures from PipeWire, input
// through the remote-desktop session's calls. The session is mutter's own on GNOME (every
// monitor, full control, no question at the screen: the host asked already) or the desktop
// portal's elsewhere, and when mutter refuses.
//
// Each technician session opens its own remote-desktop session (open: through the portal the
// desktop then asks the person at the screen which displays to share and whether to allow
// remote control) and closes it when it ends (close). When the desktop ends the session (the
// person stopped sharing) or the pictures stop, the opening's `lost` runs once. Displays: left/top
// are the stream's place in the desktop's logical space, width/height the picture's pixels, key the
// stream's PipeWire node; the display at 0,0 is primary (else the first); names are "Display N".
// Where the compositor sends the pointer beside the pictures, its picture gives the shape code
// (matched against the desktop's cursor theme) and its position the pointer position; where it
// draws the pointer into the pictures the shape is always the arrow. Grabbers report the rows that
// changed, from the compositor's damage or a comparison of successive pictures, so an idle screen
// costs no grab.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "platform/desktop.h"
#include "platform/input_injector.h"
#include "platform/wayland/cursor_shapes.h"
#include "platform/wayland/mutter_clipboard.h"
#include "platform/wayland/portal_answers.h"

namespace ov {

class DesktopSession;
class PipeWireCapture;
class RestoreTokens;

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
// The same for a pixel on `display`, the one of `displays` with its key (by rectangle when the
// key is empty); a pixel beyond its edges goes to the nearest edge. Nothing when no shared
// display is the one named.
std::optional<StreamPoint> streamPointOn(const std::vector<WaylandDisplay>& displays,
                                         const Monitor& display, PixelPoint at);

// How the remote-desktop sessions are opened.
enum class WaylandPath {
  kPortal,  // the desktop portal (the desktop asks the person at the screen)
  kMutter,  // mutter's own interfaces; the portal when mutter refuses
};

struct WaylandOptions {
  WaylandPath path = WaylandPath::kPortal;
  std::chrono::seconds consentLimit{120};
  // Through mutter: the clipboard each session carries while it runs.
  std::shared_ptr<MutterClipboard> clipboard;
  // Through mutter: input over its EIS socket where it offers one, else the notify calls.
  bool eisInput = true;
  // Through the portal: where grants are remembered, so that the desktop asks once (at the
  // install) and each later session brings the restore token the last one answered with.
  // Null: every session asks.
  std::shared_ptr<RestoreTokens> restoreTokens;
};

class WaylandDesktop : public Desktop {
 public:
  explicit WaylandDesktop(WaylandOptions options = {});
  ~WaylandDesktop() override;

  // Errors: the desktop's (no session bus, refused, cancelled, no answer in time) or PipeWire's.
  Result<DesktopGrant> open(DesktopRequest request) override;
  void close(const DesktopGrant& grant) override;
  // The open session's displays, at the size of each stream's newest picture (a stream the
  // compositor renegotiated, a monitor turned or given another mode, has its new size); without
  // one, one empty display that every grab refuses.
  std::vector<Monitor> monitors() override;
  // Moves on with each opening and ending and with each new picture size of a stream.
  std::uint64_t displaysVersion() override;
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

  // What is open now.
  struct Open {
    std::uint64_t id = 0;
    std::shared_ptr<DesktopSession> session;
    std::shared_ptr<PipeWireCapture> capture;
    std::vector<WaylandDisplay> displays;
    // Through mutter: the monitors' layout as DisplayConfig gave it before the session opened,
    // and whether input was asked for, to open the session again when the layout changed.
    std::string layout;
    bool input = false;
    // Which of the opening's sessions this is (a new one each time it is opened again).
    std::uint64_t generation = 0;
  };
  std::optional<Open> current();

  // A grabber found the pictures of opening `id` gone: it ends as lost, unless the monitors
  // changed and it is shared again.
  void picturesLost(std::uint64_t id, const Error& why);

  struct Watch;

 private:
  // The remote-desktop session and its pictures; `onClosed` runs on the session's thread when
  // the desktop ends the session, `onFailure` on PipeWire's when the pictures stop.
  Result<Open> openNow(const DesktopRequest& request, std::function<void()> onClosed,
                       std::function<void(const Error&)> onFailure);
  // The session alone, through mutter or the portal.
  Result<std::shared_ptr<DesktopSession>> openSession(const DesktopRequest& request,
                                                      std::function<void()> onClosed);
  // Ends opening `id` when it is still the open one and reports it lost. Safe on the portal's
  // thread: the session is only retired.
  void lose(std::uint64_t id, const std::string& why);
  // Shuts the lost callback of opening `id` (0: of an opening no longer open) and closes the
  // retired sessions. Never on a portal thread.
  void forget(std::uint64_t id);
  // Takes the newest picture sizes of the open session's streams into its displays, counting a
  // change.
  void followPictureSizes();
  // Mutter ends its sessions, or the streams of the monitors changed, when the monitors change
  // (one added, removed, turned, given another mode). A session of opening `id` that mutter
  // closed is opened again, with a stream for each monitor there is now, when the layout differs
  // from the one it was opened with, or its pictures stopped close to a MonitorsChanged; else,
  // or when that fails, the opening is lost. On the reopener's thread.
  struct Ended {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    std::string why;
    // Only told of a change of the monitors: the session may still be running.
    bool running = false;
  };
  // What the reopener knows of mutter's MonitorsChanged.
  struct MonitorsNews {
    std::chrono::steady_clock::time_point lastChange;  // the newest signal; epoch: none yet
    // Waits at most the limit for the next signal; true when it came.
    std::function<bool(std::chrono::milliseconds)> awaitChange;
  };
  void sessionClosed(const Ended& gone, MonitorsNews& news, std::stop_token stop);
  // Whether the end of `old` comes of a change of the displays, to share them again.
  bool displaysChanged(const Ended& gone, const Open& old, MonitorsNews& news);
  void reopen(std::stop_token stop);
  // What runs when the desktop closes session `generation` of opening `id`, and when its
  // pictures stop.
  std::function<void()> closedHandler(std::uint64_t id, std::uint64_t generation);
  std::function<void(const Error&)> failureHandler(std::uint64_t id, std::uint64_t generation);
  // Hands an ended session to the reopener, or where there is none loses its opening.
  void ended(Ended e);

  const WaylandOptions options_;
  // guards current_, retired_, watch_, watchId_, nextId_, displayChanges_, nextGeneration_,
  // wakeReopener_
  std::mutex mu_;
  std::uint64_t displayChanges_ = 0;
  std::uint64_t nextGeneration_ = 0;
  // Sessions that ended, for the reopener.
  BoundedQueue<Ended> closedSessions_{16};
  // Ends the reopener's wait for mutter's signals, to take an ended session; set while it runs.
  std::function<void()> wakeReopener_;
  std::optional<Open> current_;
  std::vector<Open> retired_;     // ended, to be closed off their own threads
  std::shared_ptr<Watch> watch_;  // the lost callback of the last opening not yet closed
  std::uint64_t watchId_ = 0;
  std::uint64_t nextId_ = 0;

  std::once_flag shapesLoaded_;
  CursorShapes shapes_;  // written once under shapesLoaded_, then only read
  std::mutex shapeMu_;   // guards the last match: shapeNode_, shapeSequence_, shapeCode_
  std::uint32_t shapeNode_ = 0;
  std::uint64_t shapeSequence_ = 0;
  int shapeCode_ = cursor::kArrow;

  // Last: it ends, and is joined, before anything it uses goes.
  std::jthread reopener_;
};

}  // namespace ov
