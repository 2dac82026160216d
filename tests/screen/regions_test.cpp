#include "screen/regions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace ov {
namespace {

struct Picture {
  int width, height;
  std::vector<std::uint8_t> px;
  Picture(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * h * 4, 0x20) {}
  std::uint8_t* at(int x, int y) { return px.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

bool covered(const std::vector<ScreenRect>& rects, int x, int y) {
  for (const ScreenRect& r : rects)
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return true;
  return false;
}

TEST(TrimToChanges, ShrinksEachRectangleToItsDifferences) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 3>> touches;  // x, y, byte of the pixel
    std::vector<ScreenRect> blocks;
    std::vector<ScreenRect> want;
  } cases[] = {
      {"one pixel", {{130, 20, 0}}, {{128, 0, 64, 64}}, {{130, 20, 1, 1}}},
      {"the fourth byte counts", {{5, 6, 3}}, {{0, 0, 64, 64}}, {{5, 6, 1, 1}}},
      {"the rectangle's corners",
       {{64, 0, 0}, {191, 63, 1}},
       {{64, 0, 128, 64}},
       {{64, 0, 128, 64}}},
      {"the box of a few",
       {{10, 20, 0}, {30, 5, 2}, {12, 40, 0}},
       {{0, 0, 64, 64}},
       {{10, 5, 21, 36}}},
      {"nothing differs: dropped",
       {{200, 10, 0}},
       {{0, 0, 64, 64}, {192, 0, 64, 64}},
       {{200, 10, 1, 1}}},
      {"the last, short band", {{70, 99, 0}}, {{64, 64, 64, 36}}, {{70, 99, 1, 1}}},
  };
  for (const Case& c : cases) {
    Picture before(256, 100), after(256, 100);
    for (auto [x, y, byte] : c.touches)
      after.at(x, y)[byte] ^= 0x5a;
    std::vector<ScreenRect> rects = c.blocks;
    trimToChanges(before.px.data(), after.px.data(), 256, rects);
    EXPECT_EQ(rects, c.want) << c.name;
  }
}

TEST(JoinNeighbours, JoinsWhereOnePictureCostsLessThanTwo) {
  struct Case {
    const char* name;
    std::vector<ScreenRect> in;
    std::vector<ScreenRect> want;
  } cases[] = {
      // A terminal's line numbers, one piece per band, become one column.
      {"a column across bands",
       {{72, 3, 24, 60}, {72, 67, 18, 60}, {72, 131, 24, 60}},
       {{72, 3, 24, 188}}},
      {"far apart stay apart",
       {{0, 0, 10, 10}, {900, 500, 10, 10}},
       {{0, 0, 10, 10}, {900, 500, 10, 10}}},
      {"strips stay strips",
       {{0, 0, 1920, 64}, {0, 64, 1920, 64}},
       {{0, 0, 1920, 64}, {0, 64, 1920, 64}}},
      {"a grown piece joins an earlier one",
       {{0, 0, 16, 16}, {400, 0, 16, 16}, {16, 0, 384, 16}},
       {{0, 0, 416, 16}}},
      {"no larger than the cap",
       {{0, 0, 128, 130}, {0, 140, 128, 130}},
       {{0, 0, 128, 130}, {0, 140, 128, 130}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ScreenRect> rects = c.in;
    joinNeighbours(rects);
    EXPECT_EQ(rects, c.want) << c.name;
  }
}

// A terminal scrolled by one line: every line's number moved, the rest of the text did not.
// The refined pieces cover every pixel that differs and far fewer pixels than the blocks do.
TEST(RefineChanges, AScrolledTerminalSendsItsChangedGlyphsOnly) {
  constexpr int kWidth = 640, kHeight = 400, kLine = 13, kGlyph = 6;
  Picture before(kWidth, kHeight), after(kWidth, kHeight);
  std::mt19937 gen(7);
  auto glyph = [&](Picture& p, int col, int line, unsigned seed) {
    std::mt19937 g(seed);
    for (int y = 2; y < kLine - 2; y++)
      for (int x = 1; x < kGlyph - 1; x++)
        if (g() % 3 == 0) std::fill_n(p.at(8 + col * kGlyph + x, 4 + line * kLine + y), 4, 0xe0);
  };
  const unsigned text = gen();
  for (int line = 0; line < 28; line++)
    for (int col = 0; col < 60; col++) {
      const bool number = col >= 5 && col < 9;
      glyph(before, col, line, number ? text + 1000 * line + col : text + col);
      glyph(after, col, line, number ? text + 1000 * (line + 1) + col : text + col);
    }

  std::vector<ScreenRect> blocks;
  diffBlocks(before.px.data(), after.px.data(), kWidth, kHeight, blocks);
  std::vector<ScreenRect> refined = blocks;
  refineChanges(before.px.data(), after.px.data(), kWidth, refined);

  long long blockArea = 0, refinedArea = 0;
  for (const ScreenRect& r : blocks)
    blockArea += static_cast<long long>(r.w) * r.h;
  for (const ScreenRect& r : refined)
    refinedArea += static_cast<long long>(r.w) * r.h;
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++) {
      if (std::memcmp(before.at(x, y), after.at(x, y), 4) == 0) continue;
      ASSERT_TRUE(covered(refined, x, y)) << x << "," << y;
    }
  EXPECT_LT(refined.size(), blocks.size()) << "one picture for the column of numbers";
  EXPECT_LT(refinedArea * 2, blockArea);
  for (const ScreenRect& r : refined) {
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + r.w, kWidth);
    EXPECT_LE(r.y + r.h, kHeight);
  }
}

}  // namespace
}  // namespace ov
