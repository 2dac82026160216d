#include "screen/tiles.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace ov {
namespace {

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void putMagic(std::uint8_t* p, std::uint8_t kind) {
  p[0] = 0x52;  // 'R'
  p[1] = 0x43;  // 'C'
  p[2] = 2;     // version
  p[3] = kind;
}

constexpr std::uint8_t kKindFrameStart = 1;
constexpr std::uint8_t kKindImageRect = 4;
constexpr std::uint8_t kKindFrameEnd = 6;
constexpr std::uint8_t kEncodingJpeg = 1;
constexpr int kSmallestSplit = 16;

}  // namespace

void splitRows(ScreenRect area, std::vector<ScreenRect>& out) {
  for (int y = 0; y < area.h; y += kBlockSide)
    out.push_back(ScreenRect{area.x, area.y + y, area.w, std::min(kBlockSide, area.h - y)});
}

void diffBlocks(const std::uint8_t* previous, const std::uint8_t* current, int width, int height,
                std::vector<ScreenRect>& out) {
  out.clear();
  if (width <= 0 || height <= 0) return;
  const size_t stride = static_cast<size_t>(width) * 4;
  const int blocks = (width + kBlockSide - 1) / kBlockSide;
  // Marks of one band; displays up to 16384 wide need no allocation.
  std::array<char, 256> fixed;
  std::vector<char> wide;
  char* changed = fixed.data();
  if (static_cast<size_t>(blocks) > fixed.size()) {
    wide.resize(static_cast<size_t>(blocks));
    changed = wide.data();
  }
  for (int top = 0; top < height; top += kBlockSide) {
    const int bandRows = std::min(kBlockSide, height - top);
    std::fill(changed, changed + blocks, 0);
    int marked = 0;
    // A block is changed when one of its rows differs. A whole row that is equal settles every
    // block at once, so an unchanged band costs one comparison per row; a row that differs is
    // looked at block by block, skipping blocks already known to have changed.
    for (int row = 0; row < bandRows && marked < blocks; row++) {
      const size_t off = static_cast<size_t>(top + row) * stride;
      if (std::memcmp(previous + off, current + off, stride) == 0) continue;
      for (int b = 0; b < blocks; b++) {
        if (changed[b]) continue;
        const int left = b * kBlockSide;
        const size_t bytes = static_cast<size_t>(std::min(kBlockSide, width - left)) * 4;
        const size_t at = off + static_cast<size_t>(left) * 4;
        if (std::memcmp(previous + at, current + at, bytes) != 0) {
          changed[b] = 1;
          marked++;
        }
      }
    }
    if (marked == 0) continue;
    int runStart = -1;
    for (int b = 0; b < blocks; b++) {
      if (changed[b]) {
        if (runStart < 0) runStart = b * kBlockSide;
      } else if (runStart >= 0) {
        out.push_back(ScreenRect{runStart, top, b * kBlockSide - runStart, bandRows});
        runStart = -1;
      }
    }
    if (runStart >= 0) out.push_back(ScreenRect{runStart, top, width - runStart, bandRows});
  }
}

std::array<std::uint8_t, kFrameStartBytes> frameStartMessage(std::uint32_t sequence,
                                                             std::uint32_t width,
                                                             std::uint32_t height) {
  std::array<std::uint8_t, kFrameStartBytes> m{};
  putMagic(m.data(), kKindFrameStart);
  putU32(m.data() + 4, sequence);
  putU32(m.data() + 8, width);
  putU32(m.data() + 12, height);
  return m;
}

std::array<std::uint8_t, kFrameEndBytes> frameEndMessage(std::uint32_t sequence) {
  std::array<std::uint8_t, kFrameEndBytes> m{};
  putMagic(m.data(), kKindFrameEnd);
  putU32(m.data() + 4, sequence);
  return m;
}

void imageRectHeader(std::uint8_t* out, std::uint32_t sequence, ScreenRect rect) {
  putMagic(out, kKindImageRect);
  putU32(out + 4, sequence);
  putU32(out + 8, static_cast<std::uint32_t>(rect.x));
  putU32(out + 12, static_cast<std::uint32_t>(rect.y));
  putU32(out + 16, static_cast<std::uint32_t>(rect.w));
  putU32(out + 20, static_cast<std::uint32_t>(rect.h));
  out[24] = kEncodingJpeg;
}

TileEncoder::TileEncoder(int quality) : handle_(tjInitCompress()), quality_(quality) {}

TileEncoder::~TileEncoder() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

Result<std::string_view> TileEncoder::imageRect(std::uint32_t sequence, const std::uint8_t* frame,
                                                int stride, ScreenRect rect) {
  if (!handle_) return Error("jpeg encoder unavailable");
  if (rect.w <= 0 || rect.h <= 0) return errorf("empty tile %dx%d", rect.w, rect.h);
  // The worst case of the JPEG for this size, so the encoder writes straight behind the header
  // and never reallocates.
  const unsigned long worst = tjBufSize(rect.w, rect.h, TJSAMP_420);
  if (worst == static_cast<unsigned long>(-1))
    return errorf("tile too large %dx%d", rect.w, rect.h);
  const size_t need = kImageRectHeaderBytes + worst;
  if (need > capacity_) {
    buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(need);
    capacity_ = need;
  }
  unsigned char* jpeg = buf_.get() + kImageRectHeaderBytes;
  unsigned long size = capacity_ - kImageRectHeaderBytes;
  const std::uint8_t* src =
      frame + (static_cast<size_t>(rect.y) * stride + static_cast<size_t>(rect.x)) * 4;
  if (tjCompress2(static_cast<tjhandle>(handle_), src, rect.w, stride * 4, rect.h, TJPF_BGRX, &jpeg,
                  &size, TJSAMP_420, quality_, TJFLAG_NOREALLOC) != 0)
    return errorf("jpeg encode: %s", tjGetErrorStr2(static_cast<tjhandle>(handle_)));
  imageRectHeader(buf_.get(), sequence, rect);
  return std::string_view(reinterpret_cast<const char*>(buf_.get()), kImageRectHeaderBytes + size);
}

Error FrameWriter::sendFrame(std::uint32_t sequence, const std::uint8_t* frame, int width,
                             int height, const std::vector<ScreenRect>& rects,
                             const SendMessage& send) {
  auto start = frameStartMessage(sequence, static_cast<std::uint32_t>(width),
                                 static_cast<std::uint32_t>(height));
  if (Error e = send(std::string_view(reinterpret_cast<const char*>(start.data()), start.size())))
    return e;
  for (const ScreenRect& rect : rects)
    if (Error e = sendRect(sequence, frame, width, rect, send)) return e;
  auto end = frameEndMessage(sequence);
  return send(std::string_view(reinterpret_cast<const char*>(end.data()), end.size()));
}

Error FrameWriter::sendRect(std::uint32_t sequence, const std::uint8_t* frame, int stride,
                            ScreenRect rect, const SendMessage& send) {
  Result<std::string_view> message = encoder_.imageRect(sequence, frame, stride, rect);
  if (!message) return message.error();
  if (message->size() <= maxMessage_) return send(*message);
  if (rect.w <= kSmallestSplit && rect.h <= kSmallestSplit)
    return Error("tile does not fit in a packet");
  ScreenRect first = rect, second = rect;
  if (rect.h > rect.w) {
    first.h = rect.h / 2;
    second.y = rect.y + first.h;
    second.h = rect.h - first.h;
  } else {
    first.w = rect.w / 2;
    second.x = rect.x + first.w;
    second.w = rect.w - first.w;
  }
  if (Error e = sendRect(sequence, frame, stride, first, send)) return e;
  return sendRect(sequence, frame, stride, second, send);
}

}  // namespace ov
