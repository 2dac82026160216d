#include "screen/regions.h"

#include <algorithm>
#include <cstring>

namespace ov {
namespace {

bool rowDiffers(const std::uint8_t* a, const std::uint8_t* b, size_t stride, int y, int x, int w) {
  const size_t at = static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  return std::memcmp(a + at, b + at, static_cast<size_t>(w) * 4) != 0;
}

bool pixelDiffers(const std::uint8_t* a, const std::uint8_t* b, size_t at) {
  return std::memcmp(a + at, b + at, 4) != 0;
}

long long area(const ScreenRect& r) {
  return static_cast<long long>(r.w) * r.h;
}

ScreenRect bounds(const ScreenRect& a, const ScreenRect& b) {
  const int left = std::min(a.x, b.x);
  const int top = std::min(a.y, b.y);
  const int right = std::max(a.x + a.w, b.x + b.w);
  const int bottom = std::max(a.y + a.h, b.y + b.h);
  return ScreenRect{left, top, right - left, bottom - top};
}

// The overlap of two rectangles, 0 when they are apart.
long long overlap(const ScreenRect& a, const ScreenRect& b) {
  const int w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  const int h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? static_cast<long long>(w) * h : 0;
}

bool worthJoining(const ScreenRect& a, const ScreenRect& b) {
  const long long joined = area(bounds(a, b));
  return joined <= kMaxJoinedPixels &&
         joined - (area(a) + area(b) - overlap(a, b)) <= kJoinSlackPixels;
}

// The changed pixels' bounding box inside `r`, or an empty rectangle.
ScreenRect changedBox(const std::uint8_t* previous, const std::uint8_t* current, size_t stride,
                      ScreenRect r) {
  int top = r.y;
  while (top < r.y + r.h && !rowDiffers(previous, current, stride, top, r.x, r.w))
    top++;
  if (top == r.y + r.h) return {};
  int bottom = r.y + r.h - 1;
  while (!rowDiffers(previous, current, stride, bottom, r.x, r.w))
    bottom--;
  // Columns: per differing row, the first difference from the left before the best so far and
  // the last from the right after it; a row can only widen the box.
  int left = r.x + r.w;
  int right = r.x - 1;
  for (int y = top; y <= bottom; y++) {
    const size_t row = static_cast<size_t>(y) * stride;
    for (int x = r.x; x < left; x++)
      if (pixelDiffers(previous, current, row + static_cast<size_t>(x) * 4)) {
        left = x;
        break;
      }
    for (int x = r.x + r.w - 1; x > right; x--)
      if (pixelDiffers(previous, current, row + static_cast<size_t>(x) * 4)) {
        right = x;
        break;
      }
  }
  return ScreenRect{left, top, right - left + 1, bottom - top + 1};
}

// `box` widened to the grid of `kTrimGrid` pixels that starts at `r`'s corner, and kept inside
// `r`.
ScreenRect alignedTo(const ScreenRect& r, const ScreenRect& box) {
  const auto down = [](int v) { return v / kTrimGrid * kTrimGrid; };
  const auto up = [](int v) { return (v + kTrimGrid - 1) / kTrimGrid * kTrimGrid; };
  const int left = r.x + down(box.x - r.x);
  const int top = r.y + down(box.y - r.y);
  const int right = std::min(r.x + r.w, r.x + up(box.x + box.w - r.x));
  const int bottom = std::min(r.y + r.h, r.y + up(box.y + box.h - r.y));
  return ScreenRect{left, top, right - left, bottom - top};
}

}  // namespace

void trimToChanges(const std::uint8_t* previous, const std::uint8_t* current, int width,
                   std::vector<ScreenRect>& rects) {
  const size_t stride = static_cast<size_t>(width) * 4;
  size_t kept = 0;
  for (const ScreenRect& r : rects) {
    const ScreenRect box = changedBox(previous, current, stride, r);
    if (box.w > 0 && box.h > 0) rects[kept++] = alignedTo(r, box);
  }
  rects.resize(kept);
}

void joinNeighbours(std::vector<ScreenRect>& rects) {
  // Each rectangle joins the first one kept before it that is worth it; a grown one may then
  // be worth joining with one kept earlier still, so joining goes on until nothing changes.
  for (bool joined = true; joined;) {
    joined = false;
    std::vector<ScreenRect> out;
    out.reserve(rects.size());
    for (const ScreenRect& r : rects) {
      auto into = std::find_if(out.begin(), out.end(),
                               [&](const ScreenRect& o) { return worthJoining(o, r); });
      if (into == out.end()) {
        out.push_back(r);
      } else {
        *into = bounds(*into, r);
        joined = true;
      }
    }
    rects.swap(out);
  }
}

void refineChanges(const std::uint8_t* previous, const std::uint8_t* current, int width,
                   std::vector<ScreenRect>& rects) {
  trimToChanges(previous, current, width, rects);
  joinNeighbours(rects);
}

}  // namespace ov
