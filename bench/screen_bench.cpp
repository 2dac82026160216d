// Screen streaming costs on a 1920 × 1080 desktop-like picture:
//   FullRepaint      diff + every strip encoded + messages built, timed against a plain
//                    libjpeg-turbo encode of the same strips in the same iterations (ratio)
//   UnchangedRound   grab + diff of a screen that did not change
//   OneBlockRound    grab + diff + the one changed block encoded and its messages built
//   XShmCapture      a grab through MIT-SHM of a real X server ($DISPLAY; skipped without)

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "desktop_fixture.h"
#include "platform/fake/fake_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "screen/tiles.h"

namespace ov {
namespace {

using BenchClock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;

const bench::Picture& picture() {
  static const bench::Picture pic = bench::desktopPicture(kW, kH);
  return pic;
}

double seconds(BenchClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_FullRepaint(benchmark::State& state) {
  const auto& pic = picture();
  // Against a different previous picture every block has changed: the diff yields one
  // full-width rectangle per band, as the strips of a repaint.
  std::vector<std::uint8_t> previous(pic.px.size(), 0);
  std::vector<ScreenRect> rects, strips;
  splitRows({0, 0, kW, kH}, strips);
  FrameWriter writer;
  size_t bytes = 0, messages = 0;
  const SendMessage sink = [&](std::string_view m) {
    bytes += m.size();
    messages++;
    return Error();
  };

  tjhandle tj = tjInitCompress();
  const unsigned long cap = tjBufSize(kW, kBlockSide, TJSAMP_420);
  std::vector<unsigned char> out(cap);
  double repaintTotal = 0, encodeTotal = 0;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    // The plain encode of the same strips, with the same settings.
    auto e0 = BenchClock::now();
    for (const ScreenRect& r : strips) {
      unsigned char* buf = out.data();
      unsigned long size = cap;
      tjCompress2(tj, pic.px.data() + static_cast<size_t>(r.y) * kW * 4, r.w, kW * 4, r.h,
                  TJPF_BGRX, &buf, &size, TJSAMP_420, kJpegQuality, TJFLAG_NOREALLOC);
      benchmark::DoNotOptimize(size);
    }
    auto e1 = BenchClock::now();
    bytes = messages = 0;
    diffBlocks(previous.data(), pic.px.data(), kW, kH, rects);
    Error err = writer.sendFrame(++seq, pic.px.data(), kW, kH, rects, sink);
    auto e2 = BenchClock::now();
    if (err) state.SkipWithError(err.message().c_str());
    encodeTotal += seconds(e1 - e0);
    repaintTotal += seconds(e2 - e1);
    state.SetIterationTime(seconds(e2 - e1));
  }
  tjDestroy(tj);
  const double n = static_cast<double>(state.iterations());
  state.counters["repaint_ms"] = repaintTotal / n * 1e3;
  state.counters["encode_ms"] = encodeTotal / n * 1e3;
  state.counters["ratio"] = repaintTotal / encodeTotal;  // aim: at most 1.10
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["frame_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_FullRepaint)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The desktop the loop grabs from, painted with the picture.
std::unique_ptr<FakeDesktop> fakeDesktop() {
  auto desk = std::make_unique<FakeDesktop>(kW, kH);
  desk->paint(0, 0, kW, kH, picture().px.data());
  return desk;
}

void BM_UnchangedRound(benchmark::State& state) {
  auto desk = fakeDesktop();
  auto cap = desk->newCapturer();
  const Monitor display{0, 0, kW, kH, "Display 1 (primary)", true};
  std::vector<std::uint8_t> previous, spare;
  (void)cap->grab(display, previous);
  (void)cap->grab(display, spare);
  std::vector<ScreenRect> rects;
  const auto start = BenchClock::now();
  for (auto _ : state) {
    Error e = cap->grab(display, spare);
    diffBlocks(previous.data(), spare.data(), kW, kH, rects);
    benchmark::DoNotOptimize(rects.data());
    if (e || !rects.empty()) state.SkipWithError("the screen changed");
  }
  const double perRound =
      seconds(BenchClock::now() - start) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["round_ms"] = perRound * 1e3;
  state.counters["of_2ms_aim"] = perRound / 2e-3;  // aim: below 1
}
BENCHMARK(BM_UnchangedRound)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OneBlockRound(benchmark::State& state) {
  auto desk = fakeDesktop();
  auto cap = desk->newCapturer();
  const Monitor display{0, 0, kW, kH, "Display 1 (primary)", true};
  std::vector<std::uint8_t> previous, spare;
  (void)cap->grab(display, previous);
  FrameWriter writer;
  std::vector<ScreenRect> rects;
  const SendMessage sink = [](std::string_view m) {
    benchmark::DoNotOptimize(m.data());
    return Error();
  };
  std::uint32_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    desk->setPixel(130, 70, seq & 1 ? 0x00ffffff : 0x00000000);
    state.ResumeTiming();
    Error e = cap->grab(display, spare);
    diffBlocks(previous.data(), spare.data(), kW, kH, rects);
    if (!e && rects.size() == 1)
      e = writer.sendFrame(++seq, spare.data(), kW, kH, rects, sink);
    else if (!e)
      e = Error("expected one changed block");
    if (e) state.SkipWithError(e.message().c_str());
    std::swap(previous, spare);
  }
}
BENCHMARK(BM_OneBlockRound)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_XShmCapture(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY: run under tests/support/with-xvfb.sh");
    for (auto _ : state) {
    }
    return;
  }
  X11Capturer cap("");
  auto desktop = X11Desktop::open();
  Monitor display{0, 0, kW, kH, "", true};
  if (desktop.ok()) {
    Monitor whole = (*desktop)->screenBounds();
    display.width = std::min(kW, whole.width);
    display.height = std::min(kH, whole.height);
  }
  std::vector<std::uint8_t> frame;
  if (Error e = cap.grab(display, frame)) {
    state.SkipWithError(e.message().c_str());
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    if (Error e = cap.grab(display, frame)) state.SkipWithError(e.message().c_str());
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["shm"] = cap.usingSharedMemory() ? 1 : 0;
  state.counters["width"] = display.width;
  state.counters["height"] = display.height;
}
BENCHMARK(BM_XShmCapture)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace ov

BENCHMARK_MAIN();
