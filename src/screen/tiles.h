#pragma once
// The pieces of the screen stream that need no thread: strips and changed blocks, the binary
// frame messages, JPEG tiles straight from a captured frame, and the rule that splits a tile
// until its message fits.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// The JPEG size of each rectangle as it was last encoded, shared by the encoders of one writer:
// a display repainted whole is cut into the same rectangles every time, and its picture seldom
// changes much in between.
class SizeHistory {
 public:
  std::optional<size_t> find(ScreenRect rect) const;
  void note(ScreenRect rect, size_t jpegBytes);

 private:
  struct Key {
    std::uint64_t origin, size;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::uint64_t>()(k.origin * 31 + k.size);
    }
  };
  static Key keyOf(ScreenRect r);
  // Enough for the pieces of an 8K display; past it the oldest knowledge goes all at once.
  static constexpr size_t kMostEntries = 4096;
  mutable std::mutex mu_;  // guards sizes_
  std::unordered_map<Key, size_t, KeyHash> sizes_;
};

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
  // The JPEG bytes `rect` would take: what it took when last encoded where a shared history
  // knows, else at the density of the last rectangle encoded; 0 before the first. A guess:
  // pictures differ from place to place and from frame to frame.
  size_t predictedJpegBytes(ScreenRect rect) const;
  // Encodes note their sizes in `history`, and predictions consult it; it must outlive them.
  void useHistory(SizeHistory* history) { history_ = history; }
  // Pixels encoded since the last call, sent or not.
  std::uint64_t takeEncodedPixels() { return std::exchange(encodedPixels_, 0); }

 private:
  void noteEncoded(ScreenRect rect, size_t jpegBytes);

  void* handle_ = nullptr;  // TurboJPEG compressor
  int quality_;
  double bytesPerPixel_ = 0;  // of the last rectangle encoded, its headers apart
  std::uint64_t encodedPixels_ = 0;
  SizeHistory* history_ = nullptr;
  std::unique_ptr<std::uint8_t[]> buf_;
  size_t capacity_ = 0;
};

using SendMessage = std::function<Error(std::string_view)>;

// Whole messages kept back to back until they are handed over together.
class MessageBatch {
 public:
  void add(std::string_view message);
  void clear();
  bool empty() const { return ends_.empty(); }
  size_t size() const { return ends_.size(); }
  size_t bytes() const { return bytes_.size(); }
  // The messages in order; valid until the batch changes.
  std::span<const std::string_view> messages();

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
  std::vector<std::string_view> views_;
};

// The encoding threads a writer uses by default: one per core, at most four.
int defaultEncodeWorkers();

// Sends the messages of one frame: start, every rectangle in order (a rectangle whose message
// would exceed `maxMessage` bytes is split in halves, recursively), end. A rectangle that the
// density of the last one encoded predicts over the limit has its halves made first
// instead of being encoded whole in vain; the messages are the same. Stops at the first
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
  // Pixels encoded so far by every thread of the writer: the pixels sent, plus those of
  // encodes that did not fit.
  std::uint64_t encodedPixels() const;

 private:
  class Pool;

  TileEncoder encoder_;
  const size_t maxMessage_;
  const int quality_;
  const int workers_;
  SizeHistory history_;         // of every encoder of the writer; outlives the pool's
  std::unique_ptr<Pool> pool_;  // started with the first frame that can use it
  std::atomic<std::uint64_t> encodedPixels_{0};  // of the pool's encoders
};

}  // namespace ov
