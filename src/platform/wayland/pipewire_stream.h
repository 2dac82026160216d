#pragma once
// The pictures of a portal session's streams, read from PipeWire on a loop thread of its own.
// Each stream keeps only its newest picture, already in the frame layout the screen service uses
// (blue, green, red, one spare byte; no row padding). No PipeWire header is needed to use it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace ov {

// Byte order of a raw 32-bit picture; the fourth byte (padding or alpha) is not used.
enum class PixelLayout { kBGRx, kRGBx };

// Copies a picture of `width` × `height` pixels whose rows start `stride` bytes apart into
// `frame` (resized to width × height × 4), swapping red and blue for kRGBx. Errors: "invalid
// picture WxH stride S" when the stride is shorter than a row or `size` does not hold every row.
Error convertToFrame(PixelLayout layout, const std::uint8_t* pixels, std::size_t size, int stride,
                     int width, int height, std::vector<std::uint8_t>& frame);

class PipeWireCapture {
 public:
  // Connects over `fd` (taken over, also on failure) and reads one stream per node. The first
  // failure of a stream (also its source going away) is passed to `onFailure` on PipeWire's
  // loop thread, where it must not destroy the capture.
  static Result<std::unique_ptr<PipeWireCapture>> open(
      int fd, const std::vector<std::uint32_t>& nodes,
      std::function<void(const Error&)> onFailure = {});
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // The newest picture's size and sequence number (0: none yet) of `node`.
  struct Info {
    int width = 0;
    int height = 0;
    std::uint64_t sequence = 0;
  };
  Info info(std::uint32_t node) const;
  // Copies the newest picture of `node` into `frame`; its info, or sequence 0 when there is none.
  Info copyNewest(std::uint32_t node, std::vector<std::uint8_t>& frame) const;
  // Waits at most `limit` until some stream has a picture newer than `after` (the sum of the
  // sequence numbers of every stream, as `total` gives it).
  void waitForNewer(std::uint64_t after, std::chrono::milliseconds limit) const;
  std::uint64_t total() const;
  // The reason a stream stopped, or no error.
  Error failure() const;

  struct Impl;

 private:
  explicit PipeWireCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov
