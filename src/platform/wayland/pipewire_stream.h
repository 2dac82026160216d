#pragma once
// The pictures of a portal session's streams, read from PipeWire on a loop thread of its own.
// Each stream holds on to its newest buffer only (older ones go back at once) and nothing more:
// the picture is brought into the frame layout the screen service uses (blue, green, red, one
// spare byte; no row padding) when a caller asks for it, on the caller's thread, with the rows
// that changed since the picture it was asked for before. Beside the pictures it keeps, where
// the compositor sends it, the pointer's position and picture. No PipeWire header is needed to
// use it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "platform/desktop.h"
#include "platform/wayland/cursor_shapes.h"

namespace ov {

// Byte order of a raw 32-bit picture; the fourth byte (padding or alpha) is not used.
enum class PixelLayout { kBGRx, kRGBx };

// Copies a picture of `width` × `height` pixels whose rows start `stride` bytes apart into
// `frame` (resized to width × height × 4), swapping red and blue for kRGBx. Errors: "invalid
// picture WxH stride S" when the stride is shorter than a row or `size` does not hold every row.
Error convertToFrame(PixelLayout layout, const std::uint8_t* pixels, std::size_t size, int stride,
                     int width, int height, std::vector<std::uint8_t>& frame);

// Brings `frame`, an earlier picture of the same size in the frame layout, up to date with a raw
// picture (as convertToFrame takes it): rows that differ are copied, and `changed` gets them,
// apart and from the top. Errors: those of convertToFrame, or "a frame of N bytes is not a WxH
// picture".
Error updateFrame(PixelLayout layout, const std::uint8_t* pixels, std::size_t size, int stride,
                  int width, int height, std::vector<std::uint8_t>& frame,
                  std::vector<RowSpan>& changed);
// Copies the rows `rows` of a raw picture into `frame`, a picture of the same size; errors as
// updateFrame's.
Error copyFrameRows(PixelLayout layout, const std::uint8_t* pixels, std::size_t size, int stride,
                    int width, int height, const std::vector<RowSpan>& rows,
                    std::vector<std::uint8_t>& frame);

// The rows [top, bottom) covered by damage rectangles (x, y, width, height) on a picture
// `height` rows high, apart and from the top; rectangles without area are skipped.
struct DamageRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
std::vector<RowSpan> rowsOfDamage(const std::vector<DamageRect>& rects, int height);

// The rows that differ between two pictures of `height` rows of `rowBytes` each, apart and from
// the top.
std::vector<RowSpan> differingRows(const std::uint8_t* before, const std::uint8_t* after,
                                   std::size_t rowBytes, int height);

// The rows each of a stream's latest pictures changed against the one before it, to tell what
// changed since an older picture. Pictures are numbered 1, 2, … in the order they arrive.
class ChangedRowsHistory {
 public:
  explicit ChangedRowsHistory(std::size_t depth) : depth_(depth) {}
  // Picture `sequence` changed `rows` (apart, from the top); nothing when all of it may have.
  // More than `kMaxSpans` spans count as one from the first to the last row.
  void add(std::uint64_t sequence, std::optional<std::vector<RowSpan>> rows);
  // The rows changed after picture `since` up to picture `newest`, joined; nothing when that is
  // not known: `since` is 0, newer than `newest`, or too far back, or a picture in between
  // changed everything.
  std::optional<std::vector<RowSpan>> since(std::uint64_t since, std::uint64_t newest) const;

  static constexpr std::size_t kMaxSpans = 64;

 private:
  std::size_t depth_;
  std::deque<std::pair<std::uint64_t, std::optional<std::vector<RowSpan>>>> entries_;
};

// Copies a pointer picture of `width` × `height` pixels in the PipeWire video format `format`
// (rows `stride` bytes apart, `size` bytes in all) into `bitmap` as red, green, blue, alpha.
// Errors: "unknown pointer picture format F", "invalid pointer picture WxH stride S".
Error convertCursorBitmap(std::uint32_t format, const std::uint8_t* pixels, std::size_t size,
                          int stride, int width, int height, CursorBitmap& bitmap);

class PipeWireCapture {
 public:
  // Connects over `fd` (taken over, also on failure), or to the user's PipeWire daemon when it
  // is -1, and reads one stream per node. The first
  // failure of a stream (also its source going away) is passed to `onFailure` on PipeWire's
  // loop thread, where it must not destroy the capture.
  static Result<std::unique_ptr<PipeWireCapture>> open(
      int fd, const std::vector<std::uint32_t>& nodes,
      std::function<void(const Error&)> onFailure = {});
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // A picture's size and number: pictures of a stream are numbered 1, 2, … as they arrive (0:
  // none yet).
  struct Info {
    int width = 0;
    int height = 0;
    std::uint64_t sequence = 0;
  };
  // The newest picture that arrived on `node`; nothing is converted.
  Info info(std::uint32_t node) const;
  // Brings the picture of `node` up to the newest that arrived: the rows the compositor marked
  // as damaged are converted, or, without damage, every row is compared and the differing ones
  // converted. Its info, sequence 0 when nothing arrived yet.
  Info refresh(std::uint32_t node);
  // Refreshes and copies the picture of `node` into `frame`; its info, or sequence 0 when there
  // is none.
  Info copyNewest(std::uint32_t node, std::vector<std::uint8_t>& frame);
  // The rows of `node` that changed after its picture `since` up to the last refreshed one, as
  // the compositor's damage or a comparison of the pictures found them; nothing when that is no
  // longer known (too many refreshes ago) or `since` is 0 or newer.
  std::optional<std::vector<RowSpan>> changedRows(std::uint32_t node, std::uint64_t since) const;

  // The pointer as the stream metadata describes it.
  struct Pointer {
    bool known = false;     // the compositor sends the pointer beside the pictures
    bool onStream = false;  // it is over this stream; x, y are the position in picture pixels
    int x = 0;
    int y = 0;
    std::uint64_t shape = 0;                     // grows with every new pointer picture
    std::chrono::steady_clock::time_point seen;  // when the position arrived
  };
  Pointer pointer(std::uint32_t node) const;
  // The node the pointer was last seen over, or nothing when none carries it.
  std::optional<std::uint32_t> pointerNode() const;
  // Copies the newest pointer picture of `node` (empty when hidden); its shape sequence.
  std::uint64_t pointerBitmap(std::uint32_t node, CursorBitmap& bitmap) const;

  // Copies rows [top, bottom) of the last refreshed picture of `node` (the one `refresh` or
  // `changedRows` told of; a refresh first when there is none) into `frame`, which holds an
  // earlier picture of the same size; a frame of another size gets the whole picture. Its info,
  // or sequence 0 when there is none.
  Info copyRows(std::uint32_t node, int top, int bottom, std::vector<std::uint8_t>& frame);
  // Waits at most `limit` until a stream that wakes waiters (see `show`) has a picture, or some
  // stream a pointer picture or a new size, beyond `after` (as `total` counts them), a stream
  // failed, or `interrupt` was called (the one-argument form: during the wait; else since
  // `interruptions` said `interruptionsSeen`).
  void waitForNewer(std::uint64_t after, std::chrono::milliseconds limit) const;
  void waitForNewer(std::uint64_t after, std::chrono::milliseconds limit,
                    std::uint64_t interruptionsSeen) const;
  std::uint64_t total() const;
  // Ends the waits for a newer picture at once. Safe from any thread.
  void interrupt();
  std::uint64_t interruptions() const;
  // Only the pictures of `node` (0: of every stream) wake waiters. The others are only held
  // (mutter sends a picture only when something changed, and a display chosen later must show
  // its screen at once) and cost nothing until asked for.
  void show(std::uint32_t node);
  // The reason a stream stopped, or no error.
  Error failure() const;

  struct Impl;

 private:
  explicit PipeWireCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov
