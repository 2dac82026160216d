#pragma once
// Finer change areas than the comparison blocks: a block run shrunk to the pixels that differ,
// and the shrunk pieces of neighbouring bands joined where one picture costs less than two.
// A scrolling terminal changes a few glyphs per line; sending whole 64 × 64 blocks of text for
// them costs many times the bytes and encoding of the glyphs themselves.

#include <cstdint>
#include <vector>

#include "screen/tiles.h"

namespace ov {

// The most pixels a joined rectangle may cover: small enough that its picture fits one message
// and that large changes keep their strips (which encode in parallel).
inline constexpr int kMaxJoinedPixels = 8 * kBlockSide * kBlockSide;
// The extra unchanged pixels a join may add: about what one more picture's headers and
// tables cost.
inline constexpr int kJoinSlackPixels = kBlockSide * kBlockSide;

// The grid a shrunk rectangle keeps to, counted from the block's corner: the JPEG's 16 × 16
// units (colour at half resolution) then fall where whole blocks put them, so a one-pixel line
// between two colours is not blended with its neighbour the other side.
inline constexpr int kTrimGrid = 16;

// Shrinks every rectangle of `rects` to the bounding box of its pixels that differ between
// `previous` and `current` (both `width` pixels a row, 4 bytes a pixel, rows counted from the
// same top as the rectangles), widened to `kTrimGrid` from the rectangle's corner and kept inside
// it. A rectangle without a difference is dropped. The rectangles come from the comparison
// blocks, whose corners lie on the display's grid of 64.
void trimToChanges(const std::uint8_t* previous, const std::uint8_t* current, int width,
                   std::vector<ScreenRect>& rects);

// Joins two rectangles into their bounding box where that covers no more than `kJoinSlackPixels`
// beyond the two and no more than `kMaxJoinedPixels` in all, repeatedly, in order. The result
// covers every pixel of the input.
void joinNeighbours(std::vector<ScreenRect>& rects);

// Both of the above on the rectangles of one comparison of a region whose rows were all
// grabbed (rows between two rectangles are valid in `current`).
void refineChanges(const std::uint8_t* previous, const std::uint8_t* current, int width,
                   std::vector<ScreenRect>& rects);

}  // namespace ov
