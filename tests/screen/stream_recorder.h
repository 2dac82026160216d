#pragma once
// Test helpers for the screen stream: a channel end that records every message, a reader of the
// binary frame messages, and a JPEG decoder to paint tiles back into a picture.

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "screen/tiles.h"
#include "session/dchan.h"

namespace ov::testing {

// Records whole messages; its buffered amount and a send failure can be set by the test.
class RecordingSink : public MessageSink {
 public:
  Error sendMessage(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (failWith_) return failWith_;
    messages_.emplace_back(bytes);
    cv_.notify_all();
    return {};
  }
  // A batch is recorded as its messages, and its size on its own.
  Error sendBatch(std::span<const std::string_view> batch) override {
    std::lock_guard lock(mu_);
    if (failWith_) return failWith_;
    size_t bytes = 0;
    for (std::string_view m : batch) {
      messages_.emplace_back(m);
      bytes += m.size();
    }
    batches_.push_back(Batch{batch.size(), bytes, buffered_});
    cv_.notify_all();
    return {};
  }
  // One sendBatch call: its messages, their bytes and the buffered amount when it came.
  struct Batch {
    size_t messages = 0, bytes = 0, bufferedBefore = 0;
  };
  std::vector<Batch> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t bufferedAmount() const override {
    std::lock_guard lock(mu_);
    return buffered_;
  }
  void setBuffered(size_t n) {
    std::lock_guard lock(mu_);
    buffered_ = n;
  }
  void failWith(Error e) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(e);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Waits until `pred` holds for the messages so far; false after `d`.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds d = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return pred(messages_); });
  }

 private:
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::vector<Batch> batches_;
  size_t buffered_ = 0;
  Error failWith_;
};

inline std::uint32_t u32At(std::string_view m, size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(m[at + 3])) << 24;
}

// One frame as it was received: start, rectangles, and whether its end came.
struct ReceivedFrame {
  std::uint32_t sequence = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<ScreenRect> rects;
  std::vector<std::string> jpegs;
  bool ended = false;
};

// Reads the stream messages in order; anything that is not a well-formed stream message fails
// the read (nullopt).
inline std::optional<std::vector<ReceivedFrame>> readFrames(const std::vector<std::string>& ms) {
  std::vector<ReceivedFrame> frames;
  for (const std::string& m : ms) {
    if (m.size() < 8 || m[0] != 'R' || m[1] != 'C' || m[2] != 2) return std::nullopt;
    const std::uint32_t seq = u32At(m, 4);
    switch (m[3]) {
      case 1:
        if (m.size() != kFrameStartBytes) return std::nullopt;
        frames.push_back(ReceivedFrame{seq, u32At(m, 8), u32At(m, 12), {}, {}, false});
        break;
      case 4: {
        if (m.size() <= kImageRectHeaderBytes || frames.empty() || m[24] != 1) return std::nullopt;
        if (frames.back().sequence != seq || frames.back().ended) return std::nullopt;
        frames.back().rects.push_back(
            ScreenRect{static_cast<int>(u32At(m, 8)), static_cast<int>(u32At(m, 12)),
                       static_cast<int>(u32At(m, 16)), static_cast<int>(u32At(m, 20))});
        frames.back().jpegs.push_back(m.substr(kImageRectHeaderBytes));
        break;
      }
      case 6:
        if (m.size() != kFrameEndBytes || frames.empty() || frames.back().sequence != seq)
          return std::nullopt;
        frames.back().ended = true;
        break;
      default:
        return std::nullopt;
    }
  }
  return frames;
}

inline int endedFrames(const std::vector<std::string>& ms) {
  int n = 0;
  for (const std::string& m : ms)
    if (m.size() == kFrameEndBytes && m[0] == 'R' && m[3] == 6) n++;
  return n;
}

inline int startedFrames(const std::vector<std::string>& ms) {
  int n = 0;
  for (const std::string& m : ms)
    if (m.size() == kFrameStartBytes && m[0] == 'R' && m[3] == 1) n++;
  return n;
}

// Decodes a JPEG into BGRX; width and height are checked by the caller.
struct Decoded {
  int w = 0, h = 0;
  std::vector<std::uint8_t> bgrx;
};
inline std::optional<Decoded> decodeJpeg(std::string_view jpeg) {
  tjhandle h = tjInitDecompress();
  Decoded d;
  int sub = 0, cs = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  bool ok = tjDecompressHeader3(h, data, jpeg.size(), &d.w, &d.h, &sub, &cs) == 0;
  if (ok) {
    d.bgrx.resize(static_cast<size_t>(d.w) * d.h * 4);
    ok = tjDecompress2(h, data, jpeg.size(), d.bgrx.data(), d.w, 0, d.h, TJPF_BGRX, 0) == 0;
  }
  tjDestroy(h);
  if (!ok) return std::nullopt;
  return d;
}

// Paints every rectangle of `frame` over `picture` (width × height BGRX); false when a tile does
// not decode to exactly its rectangle or lies outside the picture.
inline bool paintFrame(const ReceivedFrame& frame, std::vector<std::uint8_t>& picture, int width,
                       int height) {
  for (size_t i = 0; i < frame.rects.size(); i++) {
    const ScreenRect& r = frame.rects[i];
    if (r.x < 0 || r.y < 0 || r.x + r.w > width || r.y + r.h > height) return false;
    auto d = decodeJpeg(frame.jpegs[i]);
    if (!d || d->w != r.w || d->h != r.h) return false;
    for (int y = 0; y < r.h; y++)
      std::memcpy(picture.data() + (static_cast<size_t>(r.y + y) * width + r.x) * 4,
                  d->bgrx.data() + static_cast<size_t>(y) * r.w * 4, static_cast<size_t>(r.w) * 4);
  }
  return true;
}

// Mean difference of the colour bytes (the fourth byte is ignored), over the whole picture and
// in its worst 64 × 64 block: a tile missing or misplaced shows in its block.
struct PictureError {
  double mean = 0;
  double worstBlock = 0;
};
inline PictureError compareColours(const std::vector<std::uint8_t>& a,
                                   const std::vector<std::uint8_t>& b, int width) {
  PictureError e;
  if (a.size() != b.size() || a.empty() || width <= 0) return PictureError{1e9, 1e9};
  const int height = static_cast<int>(a.size() / 4 / static_cast<size_t>(width));
  double total = 0;
  for (int by = 0; by < height; by += kBlockSide) {
    for (int bx = 0; bx < width; bx += kBlockSide) {
      double sum = 0;
      long n = 0;
      for (int y = by; y < std::min(by + kBlockSide, height); y++) {
        for (int x = bx; x < std::min(bx + kBlockSide, width); x++) {
          const size_t at = (static_cast<size_t>(y) * width + x) * 4;
          for (int c = 0; c < 3; c++)
            sum += std::abs(int(a[at + c]) - int(b[at + c]));
          n += 3;
        }
      }
      total += sum;
      e.worstBlock = std::max(e.worstBlock, sum / static_cast<double>(n));
    }
  }
  e.mean = total / (static_cast<double>(a.size()) / 4 * 3);
  return e;
}

// A deterministic picture with text-like glyph rows, a gradient and a noisy photo-like patch.
inline void paintDesktopLike(std::vector<std::uint8_t>& px, int width, int height,
                             std::uint32_t seed) {
  px.assign(static_cast<size_t>(width) * height * 4, 0);
  std::uint32_t s = seed * 2654435761u + 1;
  auto rnd = [&] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      std::uint8_t* p = px.data() + (static_cast<size_t>(y) * width + x) * 4;
      if (y < height / 3) {  // gradient
        p[0] = static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1));
        p[1] = static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1));
        p[2] = static_cast<std::uint8_t>((x + y + seed) & 0xff);
      } else if (y < 2 * height / 3) {  // white page with dark glyph-like marks
        bool ink = ((y / 12) % 2 == 0) && ((x / 7 + y / 12 + seed) % 5 != 0) &&
                   ((x * 7 + y * 3 + seed) % 11 < 4);
        p[0] = p[1] = p[2] = ink ? 30 : 245;
      } else {  // smooth blobs with a little noise
        int v = 128 + static_cast<int>(60 * std::sin(x * 0.02 + seed) * std::cos(y * 0.03));
        int n = static_cast<int>(rnd() % 17) - 8;
        p[0] = static_cast<std::uint8_t>(std::clamp(v + n, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(v / 2 + n + 40, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(255 - v + n, 0, 255));
      }
      p[3] = 0;
    }
  }
}

}  // namespace ov::testing
