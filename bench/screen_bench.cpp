// Screen streaming costs on a 1920 × 1080 desktop-like picture:
//   FullRepaint      diff + every strip encoded (on the encoding threads, or one) + sent over a
//                    real data channel, at 1080p, 4K and 8K, timed against a plain single-
//                    thread libjpeg-turbo encode of the pieces actually sent (ratio)
//   UnchangedRound   grab + diff of a screen that did not change
//   OneBlockRound    grab + diff + the one changed block encoded and its messages built
//   XShmCapture      the loop's grab through MIT-SHM of a real X server into the grabber's own
//                    picture ($DISPLAY; skipped without)
//   IdleDamageRound  a round on a real X server where nothing changed: the server's change
//                    reports are read and say so, and nothing is grabbed ($DISPLAY)
//   OneWindowRound   a round on a real X server after one 400 × 300 window was repainted:
//                    change reports, grab of the damaged rows, diff, encode ($DISPLAY)

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_fixture.h"
#include "platform/fake/fake_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "receiver_pair.h"
#include "screen/tiles.h"
#include "session/dchan.h"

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

// The data channel a full repaint goes to: the real engine on loopback to the receiving peer
// of tests/e2e/receiver_ndc.mjs, connected once for the program; null without node.
testing::ReceiverPair* repaintChannel() {
  static testing::ReceiverPair* pair = [] {
    auto* p = new testing::ReceiverPair;
    if (Error e = p->connect(OV_SOURCE_DIR, {"input"}, "frames")) {
      std::fprintf(stderr, "no receiving peer: %s\n", e.message().c_str());
      delete p;
      return static_cast<testing::ReceiverPair*>(nullptr);
    }
    return p;
  }();
  return pair;
}

// A desktop as busy at every size as the 1920 × 1080 picture: that picture side by side.
bench::Picture busyPicture(int w, int h) {
  const bench::Picture& one = picture();
  bench::Picture pic{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x += kW)
      std::memcpy(pic.px.data() + (static_cast<size_t>(y) * w + x) * 4,
                  one.px.data() + (static_cast<size_t>(y % kH) * kW) * 4,
                  static_cast<size_t>(std::min(kW, w - x)) * 4);
  return pic;
}

// Messages to a real channel as the screen loop hands them over: in batches, each added while
// it and the channel's buffered amount stay within 1 MiB; the time spent waiting for the network
// to make room is kept apart.
class ChannelSink {
 public:
  explicit ChannelSink(DataStream& stream) : stream_(stream) {}
  Error send(std::string_view m) {
    pieces_.push_back(m.size() >= kImageRectHeaderBytes && m[3] == 4 ? rectOf(m) : ScreenRect{});
    if (m.size() + batch_.bytes() + stream_.bufferedAmount() > kBufferedHighMark) {
      if (Error e = flush()) return e;
      const auto w0 = BenchClock::now();
      while (m.size() + stream_.bufferedAmount() > kBufferedHighMark)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      waited_ += BenchClock::now() - w0;
    }
    batch_.add(m);
    return {};
  }
  Error flush() {
    if (batch_.empty()) return {};
    Error e = stream_.writeBatch(batch_.messages());
    batch_.clear();
    return e;
  }
  // The rectangles of the image messages since the last call, and the time waited for room.
  std::vector<ScreenRect> takePieces() {
    std::vector<ScreenRect> out;
    for (const ScreenRect& r : pieces_)
      if (r.w > 0) out.push_back(r);
    pieces_.clear();
    return out;
  }
  BenchClock::duration takeWaited() { return std::exchange(waited_, {}); }

 private:
  static ScreenRect rectOf(std::string_view m) {
    auto u32 = [&](size_t at) {
      std::uint32_t v;
      std::memcpy(&v, m.data() + at, 4);
      return static_cast<int>(v);
    };
    return ScreenRect{u32(8), u32(12), u32(16), u32(20)};
  }
  DataStream& stream_;
  MessageBatch batch_;
  std::vector<ScreenRect> pieces_;
  BenchClock::duration waited_{};
};

// One full repaint of a desktop picture (the 1920 × 1080 one, side by side) of 1920 × 1080,
// 3840 × 2160 or 7680 × 4320 (argument 0: 0, 1, 2), encoded on the host's encoding threads or one
// (argument 1: 0 or 1) and sent over a real data channel. Timed: the repaint without the waits for
// the network (`repaint_ms`); beside it, in the same iterations, a plain single-thread
// libjpeg-turbo encode of the pieces actually sent (`encode_ms`). `ratio` = repaint / that encode
// (aim on one thread: at most 1.05); `encoded` = pixels encoded / pixels of the display (1 when no
// encode was wasted), and `encoded_whole_first` the same had each rectangle been encoded whole
// before it was split.
void BM_FullRepaint(benchmark::State& state) {
  static const int kSizes[][2] = {{1920, 1080}, {3840, 2160}, {7680, 4320}};
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  testing::ReceiverPair* pair = repaintChannel();
  if (!pair) {
    state.SkipWithError("no receiving peer (node and tests/e2e's packages)");
    for (auto _ : state) {
    }
    return;
  }
  const bench::Picture pic = busyPicture(w, h);
  std::vector<std::uint8_t> previous(pic.px.size(), 0);
  std::vector<ScreenRect> rects;
  const int workers =
      state.range(1) > 0 ? static_cast<int>(state.range(1)) : defaultEncodeWorkers();
  FrameWriter writer(kMaxMessageBytes, kJpegQuality, workers);
  DataStream& stream = pair->stream("input");
  ChannelSink sink(stream);
  const SendMessage send = [&](std::string_view m) { return sink.send(m); };

  tjhandle tj = tjInitCompress();
  std::vector<unsigned char> out(tjBufSize(w, kBlockSide, TJSAMP_420));
  double repaintTotal = 0, encodeTotal = 0, waitTotal = 0;
  std::uint64_t encodedBefore = 0, encodedPixels = 0;
  size_t pieceCount = 0;
  std::uint32_t seq = 0;
  std::vector<ScreenRect> pieces;
  for (auto _ : state) {
    // The plain encode of the pieces the previous repaint sent (the first: the strips).
    if (pieces.empty()) splitRows({0, 0, w, h}, pieces);
    auto e0 = BenchClock::now();
    for (const ScreenRect& r : pieces) {
      unsigned char* buf = out.data();
      unsigned long size = out.size();
      tjCompress2(tj, pic.px.data() + (static_cast<size_t>(r.y) * w + r.x) * 4, r.w, w * 4, r.h,
                  TJPF_BGRX, &buf, &size, TJSAMP_420, kJpegQuality, TJFLAG_NOREALLOC);
      benchmark::DoNotOptimize(size);
    }
    auto e1 = BenchClock::now();
    diffBlocks(previous.data(), pic.px.data(), w, h, rects);
    Error err = writer.sendFrame(++seq, pic.px.data(), w, h, rects, send);
    if (!err) err = sink.flush();
    auto e2 = BenchClock::now();
    if (err) state.SkipWithError(err.message().c_str());
    const auto waited = sink.takeWaited();
    pieces = sink.takePieces();
    pieceCount = pieces.size();
    encodedPixels = writer.encodedPixels() - encodedBefore;
    encodedBefore = writer.encodedPixels();
    encodeTotal += seconds(e1 - e0);
    repaintTotal += seconds(e2 - e1 - waited);
    waitTotal += seconds(waited);
    state.SetIterationTime(seconds(e2 - e1 - waited));
    // The network drains before the next repaint, outside the measure.
    while (stream.bufferedAmount() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tjDestroy(tj);
  const double n = static_cast<double>(state.iterations());
  state.counters["repaint_ms"] = repaintTotal / n * 1e3;
  state.counters["encode_ms"] = encodeTotal / n * 1e3;
  state.counters["ratio"] = repaintTotal / encodeTotal;
  state.counters["waited_ms"] = waitTotal / n * 1e3;
  state.counters["threads"] = workers;
  state.counters["pieces"] = static_cast<double>(pieceCount);
  state.counters["encoded"] = static_cast<double>(encodedPixels) / (static_cast<double>(w) * h);
  // What encoding every rectangle whole before splitting it would have cost for the same
  // pieces: each piece's pixels once per level of halving that made it from its strip.
  double wholeFirst = 0;
  for (const ScreenRect& p : pieces)
    wholeFirst += static_cast<double>(p.w) * p.h *
                  (1 + std::round(std::log2(static_cast<double>(w) / p.w)) +
                   std::round(std::log2(static_cast<double>(kBlockSide) / p.h)));
  state.counters["encoded_whole_first"] = wholeFirst / (static_cast<double>(w) * h);
}
// A fixed count: each repaint also waits, untimed, for the network to take it.
BENCHMARK(BM_FullRepaint)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);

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
  // The grab the screen loop makes: into the grabber's own picture, which the diff and the
  // encoder then read in place.
  for (auto _ : state) {
    Result<const std::uint8_t*> own = cap.grabOwn(display, 0, display.height);
    if (!own || !*own) {
      state.SkipWithError(own ? "the grabber keeps no picture" : own.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*own);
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
      Result<const std::uint8_t*> own = cap.grabOwn(display, changes.top, changes.bottom);
      if (!own) state.SkipWithError(own.error().message().c_str());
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
    // The loop's grab: the damaged bands into the grabber's own picture.
    Result<const std::uint8_t*> own =
        changes.screenChanged() ? cap.grabOwn(display, top, bottom)
                                : Result<const std::uint8_t*>(Error("no change reported"));
    Error e = own ? (*own ? Error() : Error("the grabber keeps no picture")) : own.error();
    if (!e) {
      const std::uint8_t* current = *own;
      const size_t offset = static_cast<size_t>(top) * display.width * 4;
      diffBlocks(previous.data() + offset, current + offset, display.width, bottom - top, rects);
      for (ScreenRect& r : rects)
        r.y += top;
      e = writer.sendFrame(++seq, current, display.width, display.height, rects, sink);
      std::memcpy(previous.data() + offset, current + offset,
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
