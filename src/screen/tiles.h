#pragma once
// The pieces of the screen stream that need no thread: strips and changed blocks, the binary
// frame messages, JPEG tiles straight from a captured frame, and the rule that splits a tile
// until its message fits.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov {

// A rectangle relative to the shown display's top-left corner.
struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Side of the comparison blocks and height of the repaint strips.
inline constexpr int kBlockSide = 64;
// The largest message the host sends.
inline constexpr size_t kMaxMessageBytes = 60000;
// Frame start 16 bytes, image rectangle header 25 bytes, frame end 8 bytes.
inline constexpr size_t kFrameStartBytes = 16;
inline constexpr size_t kImageRectHeaderBytes = 25;
inline constexpr size_t kFrameEndBytes = 8;
inline constexpr int kJpegQuality = 70;

// Full-width strips of 64 rows from the top of `area` down (the last holds what is left),
// appended to `out`.
void splitRows(ScreenRect area, std::vector<ScreenRect>& out);

// The changed areas between two frames of `width` × `height` (stride width × 4): per band of 64
// rows, each run of neighbouring changed 64 × 64 blocks as one rectangle, bands from the top and
// runs from the left. `out` is cleared first; it stays empty when nothing changed.
void diffBlocks(const std::uint8_t* previous, const std::uint8_t* current, int width, int height,
                std::vector<ScreenRect>& out);

std::array<std::uint8_t, kFrameStartBytes> frameStartMessage(std::uint32_t sequence,
                                                             std::uint32_t width,
                                                             std::uint32_t height);
std::array<std::uint8_t, kFrameEndBytes> frameEndMessage(std::uint32_t sequence);
// Writes the 25-byte image rectangle header (JPEG encoding) to `out`.
void imageRectHeader(std::uint8_t* out, std::uint32_t sequence, ScreenRect rect);

// Encodes rectangles of captured frames as baseline JPEG and builds their image rectangle
// messages in one buffer that is kept between calls. One encoder belongs to one thread.
class TileEncoder {
 public:
  explicit TileEncoder(int quality = kJpegQuality);
  ~TileEncoder();
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  // The image rectangle message for `rect` of `frame` (row stride `stride` pixels): the header,
  // then the JPEG encoded straight from the frame's pixels. The bytes stay valid until the next
  // call.
  Result<std::string_view> imageRect(std::uint32_t sequence, const std::uint8_t* frame, int stride,
                                     ScreenRect rect);

 private:
  void* handle_ = nullptr;  // TurboJPEG compressor
  int quality_;
  std::unique_ptr<std::uint8_t[]> buf_;
  size_t capacity_ = 0;
};

using SendMessage = std::function<Error(std::string_view)>;

// The encoding threads a writer uses by default: one per core.
int defaultEncodeWorkers();

// Sends the messages of one frame: start, every rectangle in order (a rectangle whose message
// would exceed `maxMessage` bytes is split in halves, recursively), end. Stops at the first
// error and returns it; no frame end follows a failed rectangle.
//
// With more than one worker, the rectangles of a frame are encoded on that many threads, each
// with its own compressor, while the caller sends the finished ones in order: the messages are
// the same, byte for byte and in the same order, as with one worker. The threads start with
// the first frame of more than one rectangle and sleep between frames.
class FrameWriter {
 public:
  explicit FrameWriter(size_t maxMessage = kMaxMessageBytes, int quality = kJpegQuality,
                       int workers = defaultEncodeWorkers());
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  Error sendFrame(std::uint32_t sequence, const std::uint8_t* frame, int width, int height,
                  const std::vector<ScreenRect>& rects, const SendMessage& send);
  // One rectangle: its message when it fits; else, above 16 × 16, its two halves (split across
  // the longer side at its middle, upper or left half first); else "tile does not fit in a
  // packet".
  Error sendRect(std::uint32_t sequence, const std::uint8_t* frame, int stride, ScreenRect rect,
                 const SendMessage& send);

 private:
  class Pool;

  TileEncoder encoder_;
  const size_t maxMessage_;
  const int quality_;
  const int workers_;
  std::unique_ptr<Pool> pool_;  // started with the first frame that can use it
};

}  // namespace ov
