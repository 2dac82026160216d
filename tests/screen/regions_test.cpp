#include "screen/regions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "stream_recorder.h"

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

TEST(TrimToChanges, ShrinksEachRectangleToItsDifferencesOnTheJpegGrid) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 3>> touches;  // x, y, byte of the pixel
    std::vector<ScreenRect> blocks;
    std::vector<ScreenRect> want;
  } cases[] = {
      {"one pixel: its unit of 16 × 16", {{130, 20, 0}}, {{128, 0, 64, 64}}, {{128, 16, 16, 16}}},
      {"the fourth byte counts", {{5, 6, 3}}, {{0, 0, 64, 64}}, {{0, 0, 16, 16}}},
      {"the rectangle's corners",
       {{64, 0, 0}, {191, 63, 1}},
       {{64, 0, 128, 64}},
       {{64, 0, 128, 64}}},
      {"the box of a few",
       {{10, 20, 0}, {30, 5, 2}, {12, 40, 0}},
       {{0, 0, 64, 64}},
       {{0, 0, 32, 48}}},
      {"nothing differs: dropped",
       {{200, 10, 0}},
       {{0, 0, 64, 64}, {192, 0, 64, 64}},
       {{192, 0, 16, 16}}},
      {"the last, short band: kept inside", {{70, 99, 0}}, {{64, 64, 64, 36}}, {{64, 96, 16, 4}}},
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

// A window's picture moved down under its title bar's one-pixel border, on an odd row: the piece
// sent keeps the JPEG's units where whole blocks have them, so the border's colour is not
// averaged with the picture's below it.
TEST(RefineChanges, AOnePixelBorderOnAnOddRowKeepsItsColour) {
  constexpr int kWidth = 128, kHeight = 128, kBorder = 79;
  const std::array<std::uint8_t, 4> blue{168, 118, 78, 0}, red{64, 32, 208, 0},
      purple{138, 92, 138, 0};
  Picture before(kWidth, kHeight), after(kWidth, kHeight);
  for (int y = 0; y < kHeight; y++)
    for (int x = 0; x < kWidth; x++) {
      std::copy(y <= kBorder - 1 ? blue.begin() : purple.begin(),
                y <= kBorder - 1 ? blue.end() : purple.end(), before.at(x, y));
      std::copy(y <= kBorder ? blue.begin() : red.begin(), y <= kBorder ? blue.end() : red.end(),
                after.at(x, y));
    }
  std::vector<ScreenRect> rects;
  diffBlocks(before.px.data(), after.px.data(), kWidth, kHeight, rects);
  refineChanges(before.px.data(), after.px.data(), kWidth, rects);
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].y % kTrimGrid, 0);
  // The border row's worst colour error in the picture of `r`.
  TileEncoder encoder;
  auto borderError = [&](ScreenRect r) {
    auto message = encoder.imageRect(1, after.px.data(), kWidth, r);
    if (!message) return 999;
    auto tile = testing::decodeJpeg(message->substr(kImageRectHeaderBytes));
    if (!tile) return 999;
    int worst = 0;
    const int row = kBorder - r.y;
    for (int x = 0; x < r.w; x++)
      for (int c = 0; c < 3; c++) {
        const std::uint8_t got = tile->bgrx[(static_cast<size_t>(row) * r.w + x) * 4 + c];
        worst = std::max(worst, std::abs(int(got) - int(blue[c])));
      }
    return worst;
  };
  const int whole = borderError(ScreenRect{0, 64, kWidth, 64});
  const int refined = borderError(rects[0]);
  const int fromTheBorder = borderError(ScreenRect{0, kBorder, kWidth, kHeight - kBorder});
  EXPECT_LE(refined, whole + 2) << "no worse than the whole block";
  EXPECT_GT(fromTheBorder, whole + 20) << "the fault this guards against shows in the fixture";
}

}  // namespace
}  // namespace ov
