// Costs the Wayland backend adds per picture and per pointer picture:
//   RowCompare     the rows of a 1920 × 1080 picture compared with the one before it, on the
//                  PipeWire thread, when the compositor sends no damage: unchanged (every row
//                  read) and one changed row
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
  std::vector<std::uint8_t> before(row * kHeight);
  for (std::size_t i = 0; i < before.size(); i++)
    before[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  std::vector<std::uint8_t> after = before;
  if (state.range(0)) after[row * 540 + 100] ^= 0xff;
  for (auto _ : state) {
    auto spans = ov::differingRows(before.data(), after.data(), row, kHeight);
    benchmark::DoNotOptimize(spans);
  }
  state.SetLabel(state.range(0) ? "one changed row" : "unchanged");
}
BENCHMARK(BM_RowCompare)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
