#pragma once
// The desktop as the screen streaming service sees it: the list of displays, a grabber that
// copies one display's pixels into a frame, and the pointer's shape.
//
// A captured frame is width × height × 4 bytes, rows from top to bottom without padding (stride
// width × 4), each pixel blue, green, red and a fourth byte that carries no meaning.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/sync.h"

namespace ov {

// A display's rectangle in root-window pixels, with its name and primary flag.
struct Monitor {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::string name;
  bool primary = false;
  // The backend's own name for the display, opaque to everyone else (the picture stream on
  // Wayland; empty where the rectangle says it all).
  std::string key;
};

// What the desktop lets one session do, as the person at the screen granted it.
struct DesktopGrant {
  bool pointer = false;
  bool keyboard = false;
  bool clipboard = false;
  // Names this opening for close().
  std::uint64_t id = 0;

  // The technician may act on the desktop, not only watch it.
  bool control() const { return pointer || keyboard; }
};

// What a session asks of the desktop when it opens it.
struct DesktopRequest {
  // Ask for the pointer and the keyboard as well as the picture.
  bool input = true;
  // Runs at most once, on a thread of the backend, when the desktop takes back what it granted
  // (the person stopped sharing, the picture went away); `why` is for the log. It must not
  // block, and it does not run once close() has returned.
  std::function<void(const std::string& why)> lost;
  // Runs once, before open() returns, when the desktop puts the question to the person at the
  // screen and waits for the answer. Must not block.
  std::function<void()> asking;
  // Stop requested while open() waits for the person's answer: the desktop withdraws its
  // question and open() returns an error.
  std::stop_token cancel;
};

// Pointer shape codes, as the viewer understands them.
namespace cursor {
inline constexpr int kArrow = 0;  // also any shape not listed and the fallback
inline constexpr int kText = 1;
inline constexpr int kBusy = 2;
inline constexpr int kCross = 3;
inline constexpr int kHand = 4;
inline constexpr int kMove = 5;
inline constexpr int kResizeNS = 6;
inline constexpr int kResizeWE = 7;
inline constexpr int kResizeNESW = 8;
inline constexpr int kResizeNWSE = 9;
inline constexpr int kNotAllowed = 10;
inline constexpr int kBackground = 11;
inline constexpr int kHidden = 12;
}  // namespace cursor

// The largest display side the grabber accepts.
inline constexpr int kMaxDisplaySide = 16384;

// Rows [top, bottom) of a display.
struct RowSpan {
  int top = 0;
  int bottom = 0;
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

// Adds [top, bottom) to `spans` (apart, from the top), joining the spans it touches.
void addRowSpan(std::vector<RowSpan>& spans, int top, int bottom);

// What a grabber knows of the changes on one display since it was last asked.
struct ScreenChanges {
  // False when the backend cannot tell: everything may have changed, the pointer too.
  bool known = false;
  // Rows [top, bottom) of the display that may have changed; none when top == bottom.
  int top = 0;
  int bottom = 0;
  // The same rows more closely: the spans that may have changed, apart and from the top, all
  // within [top, bottom). Empty when the backend gives only the outer rows.
  std::vector<RowSpan> spans;
  // The pointer's shape may have changed.
  bool cursor = true;
  // The displays may have changed (one added, removed, resized or moved): the list is read
  // again. Reported apart from `known`, by grabbers whose server tells them.
  bool displays = false;

  bool screenChanged() const { return !known || top < bottom; }
};

// Copies displays into frames. One grabber belongs to one thread; it keeps its drawing
// resources between grabs and rebuilds them only when the grabbed size changes.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // The changes on `display` since the previous call (the first call after a grab of the whole
  // display covers at least what changed since that grab). Backends that cannot tell say so.
  virtual ScreenChanges changes(const Monitor& display) {
    (void)display;
    return {};
  }
  // Waits at most `limit` for the server to report a change (also of the displays); returns at
  // once when one is already waiting, and when woken. Backends that cannot tell wait the whole time
  // or until woken.
  virtual void waitForChange(std::chrono::milliseconds limit) { wakeup_.waitFor(limit); }
  // Ends the wait for a change in progress on the grabber's thread, or else the next one, at
  // once. Safe from any thread.
  virtual void wake() { wakeup_.raise(); }
  // Copies rows [top, bottom) of `display` into `frame`, which holds a whole earlier grab of
  // the same display; the other rows are left as they are. Backends without partial grabs copy
  // everything.
  virtual Error grabRows(const Monitor& display, int top, int bottom,
                         std::vector<std::uint8_t>& frame) {
    (void)top;
    (void)bottom;
    return grab(display, frame);
  }
  // Grabs rows [top, bottom) of `display` into the grabber's own picture of it, where the
  // server writes them directly, and returns that picture: width × height × 4 bytes in the
  // frame layout, the other rows as earlier grabs left them (everything is grabbed when the
  // picture is new or was of another size). It stays valid until the next call on the grabber.
  // Null when the grabber keeps no such picture of this display (no shared memory, another
  // pixel layout, a display beyond the screen): grab and grabRows then copy into frames.
  virtual Result<const std::uint8_t*> grabOwn(const Monitor& display, int top, int bottom) {
    (void)display;
    (void)top;
    (void)bottom;
    return static_cast<const std::uint8_t*>(nullptr);
  }
  // Copies the pixels of `display` into `frame`, which is resized to width × height × 4 bytes;
  // its memory is used again when it is large enough. Errors: "invalid monitor size %dx%d" for
  // a side outside 1..16384, or the backend's reason. A failed grab leaves the grabber usable.
  virtual Error grab(const Monitor& display, std::vector<std::uint8_t>& frame) = 0;
  // Frees the drawing resources; the grabber can be used again afterwards.
  virtual void release() = 0;

 protected:
  Wakeup wakeup_;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens the desktop for one session and returns what was granted. Where the desktop asks the
  // person at the screen first, this waits for the answer (a refusal is an error). A session
  // that is still open when another opens is closed first: one session at a time. Displays,
  // pictures and input are known only while a session is open where the desktop asks.
  virtual Result<DesktopGrant> open(DesktopRequest request) = 0;
  // Closes the opening `grant` names; nothing when it is no longer open. Once it returns, the
  // opening's `lost` does not run.
  virtual void close(const DesktopGrant& grant) = 0;
  // The current displays in the system's order; never empty. Safe from any thread.
  virtual std::vector<Monitor> monitors() = 0;
  // A count that moves on each time the displays change (added, removed, resized, moved), read
  // before monitors() to tell whether a list is still current; cheap, safe from any thread. A
  // backend that counts also wakes the grabbers waiting for a change. 0 for ever where the
  // backend cannot tell (its grabbers may still report it, ScreenChanges::displays).
  virtual std::uint64_t displaysVersion() { return 0; }
  // The whole screen's rectangle at (0, 0), for when no display is known.
  virtual Monitor screenBounds() = 0;
  // A new grabber for one thread.
  virtual std::unique_ptr<Capturer> newCapturer() = 0;
  // The pointer's shape code (cursor::*); kArrow when it cannot be read. Safe from any thread.
  virtual int cursorShape() = 0;
};

inline void addRowSpan(std::vector<RowSpan>& spans, int top, int bottom) {
  if (top >= bottom) return;
  auto it = spans.begin();
  while (it != spans.end() && it->bottom < top)
    ++it;
  // `it` is the first span that touches or follows the new one.
  auto end = it;
  while (end != spans.end() && end->top <= bottom) {
    top = std::min(top, end->top);
    bottom = std::max(bottom, end->bottom);
    ++end;
  }
  it = spans.erase(it, end);
  spans.insert(it, RowSpan{top, bottom});
}

// The check every grabber makes first: both sides in 1..16384, else
// "invalid monitor size %dx%d".
inline Error checkDisplaySize(int width, int height) {
  if (width < 1 || width > kMaxDisplaySide || height < 1 || height > kMaxDisplaySide)
    return errorf("invalid monitor size %dx%d", width, height);
  return {};
}

}  // namespace ov
