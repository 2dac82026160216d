// Screen streaming costs on a 1920 × 1080 desktop-like picture:
//   FullRepaint      diff + every strip encoded (on one thread per core) + messages built,
//                    timed against a plain single-thread libjpeg-turbo encode of the same
//                    strips in the same iterations (ratio)
//   UnchangedRound   grab + diff of a screen that did not change
//   OneBlockRound    grab + diff + the one changed block encoded and its messages built
//   XShmCapture      a grab through MIT-SHM of a real X server ($DISPLAY; skipped without)
//   IdleDamageRound  a round on a real X server where nothing changed: the server's change
//                    reports are read and say so, and nothing is grabbed ($DISPLAY)
//   OneWindowRound   a round on a real X server after one 400 × 300 window was repainted:
//                    change reports, grab of the damaged rows, diff, encode ($DISPLAY)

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

// After the project's headers: Xlib defines macros such as None.
#include <X11/Xlib.h>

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
  // Argument: the encoding threads; 0 for one per core (as the host runs).
  const int workers =
      state.range(0) > 0 ? static_cast<int>(state.range(0)) : defaultEncodeWorkers();
  FrameWriter writer(kMaxMessageBytes, kJpegQuality, workers);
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
  state.counters["ratio"] = repaintTotal / encodeTotal;  // aim: at most 0.6 on 2 cores
  state.counters["threads"] = workers;
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["frame_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_FullRepaint)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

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

// The display of $DISPLAY, at most 1920 × 1080, and a grabber that has made its first grab;
// false (the benchmark skipped) without a server.
bool openServer(benchmark::State& state, X11Capturer& cap, Monitor& display,
                std::vector<std::uint8_t>& frame) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY: run under tests/support/with-xvfb.sh");
    return false;
  }
  auto desktop = X11Desktop::open();
  display = Monitor{0, 0, kW, kH, "", true};
  if (desktop.ok()) {
    Monitor whole = (*desktop)->screenBounds();
    display.width = std::min(kW, whole.width);
    display.height = std::min(kH, whole.height);
  }
  if (Error e = cap.grab(display, frame)) {
    state.SkipWithError(e.message().c_str());
    return false;
  }
  if (!cap.tracksChanges()) {
    state.SkipWithError("the X server reports no changes");
    return false;
  }
  (void)cap.changes(display);  // what the first grab already covered
  return true;
}

void BM_IdleDamageRound(benchmark::State& state) {
  X11Capturer cap("");
  Monitor display;
  std::vector<std::uint8_t> frame;
  if (!openServer(state, cap, display, frame)) {
    for (auto _ : state) {
    }
    return;
  }
  const auto start = BenchClock::now();
  for (auto _ : state) {
    ScreenChanges changes = cap.changes(display);
    if (changes.screenChanged()) {
      // Something else drew on the server: grab as the loop would, then go on.
      if (Error e = cap.grabRows(display, changes.top, changes.bottom, frame))
        state.SkipWithError(e.message().c_str());
    }
    benchmark::DoNotOptimize(changes);
  }
  const double perRound =
      seconds(BenchClock::now() - start) /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["round_ms"] = perRound * 1e3;
  state.counters["of_aim"] = perRound / 0.05e-3;  // aim: at most 0.05 ms (below 1)
}
BENCHMARK(BM_IdleDamageRound)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_OneWindowRound(benchmark::State& state) {
  X11Capturer cap("");
  Monitor display;
  std::vector<std::uint8_t> frame;
  if (!openServer(state, cap, display, frame)) {
    for (auto _ : state) {
    }
    return;
  }
  // A second client paints one window in turn with two colours.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    state.SkipWithError("cannot open the display");
    for (auto _ : state) {
    }
    return;
  }
  const int ww = 400, wh = 300, wx = 300, wy = 200;
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), wx, wy, ww, wh, 0, 0, 0);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // placed where asked, whatever window manager runs
  XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
  XMapRaised(dpy, win);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSync(dpy, False);
  cap.waitForChange(std::chrono::milliseconds(500));
  {
    ScreenChanges c = cap.changes(display);
    (void)cap.grabRows(display, 0, display.height, frame);
    (void)c;
  }
  std::vector<std::uint8_t> previous = frame;
  FrameWriter writer;
  std::vector<ScreenRect> rects;
  const SendMessage sink = [](std::string_view m) {
    benchmark::DoNotOptimize(m.data());
    return Error();
  };
  std::uint32_t seq = 0;
  size_t rectCount = 0, rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    XSetForeground(dpy, gc, seq & 1 ? 0x3070c0 : 0xe0e0d0);
    XFillRectangle(dpy, win, gc, 0, 0, ww, wh);
    XSync(dpy, False);
    cap.waitForChange(std::chrono::milliseconds(1000));
    state.ResumeTiming();
    ScreenChanges changes = cap.changes(display);
    int top = changes.top / kBlockSide * kBlockSide;
    int bottom =
        std::min(display.height, (changes.bottom + kBlockSide - 1) / kBlockSide * kBlockSide);
    Error e = changes.screenChanged() ? cap.grabRows(display, top, bottom, frame)
                                      : Error("no change reported");
    if (!e) {
      const size_t offset = static_cast<size_t>(top) * display.width * 4;
      diffBlocks(previous.data() + offset, frame.data() + offset, display.width, bottom - top,
                 rects);
      for (ScreenRect& r : rects)
        r.y += top;
      e = writer.sendFrame(++seq, frame.data(), display.width, display.height, rects, sink);
      std::memcpy(previous.data() + offset, frame.data() + offset,
                  static_cast<size_t>(bottom - top) * display.width * 4);
      rectCount = rects.size();
      rows = static_cast<size_t>(bottom - top);
    }
    if (e) state.SkipWithError(e.message().c_str());
  }
  state.counters["rects"] = static_cast<double>(rectCount);
  state.counters["rows"] = static_cast<double>(rows);
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_OneWindowRound)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace ov

BENCHMARK_MAIN();
