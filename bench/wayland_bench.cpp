// Costs the Wayland backend adds per round and per pointer picture:
//   RowCompare     a round's refresh of a 1920 × 1080 picture when the compositor sends no damage
//                  (mutter 43 sends none): every row of the newest raw picture compared with the
//                  frame kept from the round before, the differing rows copied into it;
//                  unchanged, one changed row, and every row changed. It runs on the screen
//                  loop's thread only when a round asks: pictures that arrive meanwhile, and
//                  every picture of a display not shown, are only held.
//   WholeConversion  a whole 1920 × 1080 picture brought into the frame layout, as a display's
//                  first picture and a picture of a new size are (and, before rounds asked for
//                  them, every picture of every stream was)
//   PointerMatch   a pointer picture the installed Adwaita theme lacks looked up among its
//                  pictures (the slow path: compared with every picture of its size; a theme
//                  picture is found by its key at once); skipped without the theme

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/wayland/cursor_shapes.h"
#include "platform/wayland/pipewire_stream.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

void BM_RowCompare(benchmark::State& state) {
  const std::size_t row = kWidth * 4;
  std::vector<std::uint8_t> raw(row * kHeight);
  for (std::size_t i = 0; i < raw.size(); i++)
    raw[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  std::vector<std::uint8_t> kept = raw;
  std::vector<ov::RowSpan> changed;
  const auto stale = [&] {
    if (state.range(0) == 1) kept[row * 540 + 100] ^= 0xff;
    if (state.range(0) == 2)
      for (int y = 0; y < kHeight; y++)
        kept[row * y] ^= 0xff;
  };
  for (auto _ : state) {
    state.PauseTiming();
    stale();
    state.ResumeTiming();
    if (ov::Error e = ov::updateFrame(ov::PixelLayout::kBGRx, raw.data(), raw.size(),
                                      static_cast<int>(row), kWidth, kHeight, kept, changed)) {
      state.SkipWithError(e.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(changed);
  }
  const char* labels[] = {"unchanged", "one changed row", "every row changed"};
  state.SetLabel(labels[state.range(0)]);
  state.counters["spans"] = static_cast<double>(changed.size());
}
BENCHMARK(BM_RowCompare)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The whole picture converted: what a display's first picture and a new size cost.
void BM_WholeConversion(benchmark::State& state) {
  const std::size_t row = kWidth * 4;
  std::vector<std::uint8_t> raw(row * kHeight, 0x5a), frame;
  const auto layout = state.range(0) ? ov::PixelLayout::kRGBx : ov::PixelLayout::kBGRx;
  for (auto _ : state) {
    if (ov::Error e = ov::convertToFrame(layout, raw.data(), raw.size(), static_cast<int>(row),
                                         kWidth, kHeight, frame)) {
      state.SkipWithError(e.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetLabel(state.range(0) ? "red and blue swapped" : "as it comes");
}
BENCHMARK(BM_WholeConversion)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PointerMatch(benchmark::State& state) {
  if (!std::filesystem::exists("/usr/share/icons/Adwaita/cursors")) {
    state.SkipWithError("the Adwaita cursor theme is not installed");
    return;
  }
  static const ov::CursorShapes shapes =
      ov::CursorShapes::load({"Adwaita", 24}, {"/usr/share/icons"});
  // A 24 × 24 picture no theme picture equals: the slow path, every picture of its size compared.
  ov::CursorBitmap bitmap{24, 24, std::vector<std::uint8_t>(24 * 24 * 4, 0)};
  for (int i = 0; i < 24 * 24; i++)
    if (i % 24 < 12) bitmap.rgba[i * 4 + 3] = 255;
  for (auto _ : state)
    benchmark::DoNotOptimize(shapes.match(bitmap));
  state.counters["pictures"] = static_cast<double>(shapes.size());
  state.SetLabel("a picture the theme lacks");
}
BENCHMARK(BM_PointerMatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
