#pragma once
// A 1920 × 1080 picture that looks like a working desktop, for the screen benchmarks: a gradient
// wallpaper, windows with title bars and lines of glyph-like text, and a photo-like region of
// smooth shapes with fine grain. Deterministic, so runs compare.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ov::bench {

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;  // BGRX, stride width × 4

  void set(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::uint8_t* p = px.data() + (static_cast<size_t>(y) * width + x) * 4;
    p[0] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
    p[2] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
    p[3] = 0;
  }
  void fill(int x0, int y0, int w, int h, int r, int g, int b) {
    for (int y = y0; y < y0 + h; y++)
      for (int x = x0; x < x0 + w; x++)
        set(x, y, r, g, b);
  }
};

inline std::uint32_t hash32(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  v ^= v >> 16;
  return v;
}

// One 7 × 11 glyph cell: strokes chosen by the character code, like a small sans-serif font.
inline void glyph(Picture& pic, int x0, int y0, std::uint32_t code, int ink) {
  const std::uint32_t h = hash32(code);
  const int top = (h & 1) ? 0 : 3;  // ascender or x-height
  for (int y = top; y < 9; y++) {
    if ((h >> 1) & 1) pic.set(x0 + 1, y0 + y, ink, ink, ink);  // left stem
    if ((h >> 2) & 1) pic.set(x0 + 5, y0 + y, ink, ink, ink);  // right stem
  }
  for (int x = 1; x < 6; x++) {
    if ((h >> 3) & 1) pic.set(x0 + x, y0 + 3, ink, ink, ink);            // top bar
    if ((h >> 4) & 1) pic.set(x0 + x, y0 + 8, ink, ink, ink);            // base bar
    if ((h >> 5) & 1) pic.set(x0 + x, y0 + 5 + (x & 1), ink, ink, ink);  // bowl
  }
  if ((h >> 6) & 1)
    pic.set(x0 + 3, y0 + 9, ink / 2 + 60, ink / 2 + 60, ink / 2 + 60);  // anti-alias
}

inline void textBlock(Picture& pic, int x0, int y0, int w, int h, std::uint32_t seed, int ink) {
  std::uint32_t n = seed;
  for (int y = y0 + 6; y + 14 < y0 + h; y += 16) {
    const int lineLen = w - 20 - static_cast<int>(hash32(n++) % (w / 3 + 1));
    for (int x = x0 + 10; x < x0 + 10 + lineLen; x += 7) {
      const std::uint32_t c = hash32(n++);
      if (c % 6 == 0) continue;  // a space
      glyph(pic, x, y, c, ink);
    }
  }
}

inline Picture desktopPicture(int width = 1920, int height = 1080) {
  Picture pic{width, height, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 4)};
  // Wallpaper: a diagonal gradient.
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      pic.set(x, y, 20 + x * 60 / width, 60 + y * 80 / height,
              120 + (x + y) * 100 / (width + height));
  // Panel with task buttons.
  pic.fill(0, height - 40, width, 40, 48, 48, 52);
  for (int i = 0; i < 8; i++) {
    pic.fill(60 + i * 170, height - 34, 160, 28, 70, 70, 78);
    textBlock(pic, 60 + i * 170, height - 40, 160, 30, 900 + i, 230);
  }
  // An editor window full of text.
  pic.fill(80, 60, 1000, 860, 250, 250, 250);
  for (int y = 60; y < 92; y++)
    pic.fill(80, y, 1000, 1, 60 + (y - 60) * 2, 90 + (y - 60) * 2, 160);
  textBlock(pic, 80, 64, 600, 26, 7, 255);
  textBlock(pic, 90, 100, 980, 810, 11, 30);
  // A browser window with a photo and a column of text.
  pic.fill(1120, 120, 760, 880, 242, 242, 245);
  for (int y = 120; y < 152; y++)
    pic.fill(1120, y, 760, 1, 200, 200, 210 - (y - 120));
  textBlock(pic, 1130, 124, 400, 26, 21, 40);
  std::uint32_t grain = 1;
  for (int y = 170; y < 590; y++)
    for (int x = 1140; x < 1860; x++) {
      const double u = (x - 1140) / 720.0, v = (y - 170) / 420.0;
      const double sky = 1.0 - v;
      const double hill = std::sin(u * 7.0) * 0.08 + 0.55;
      const double tree = std::sin(u * 53.0) * std::cos(v * 31.0);
      grain = grain * 1664525u + 1013904223u;
      const int n = static_cast<int>((grain >> 24) % 13) - 6;
      if (v < hill)
        pic.set(x, y, static_cast<int>(90 + 90 * sky) + n, static_cast<int>(140 + 70 * sky) + n,
                static_cast<int>(200 + 50 * sky) + n);
      else
        pic.set(x, y, static_cast<int>(50 + 30 * tree) + n, static_cast<int>(110 + 40 * tree) + n,
                static_cast<int>(40 + 20 * tree) + n);
    }
  textBlock(pic, 1130, 600, 740, 390, 31, 35);
  return pic;
}

}  // namespace ov::bench
