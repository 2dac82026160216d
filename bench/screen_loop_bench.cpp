// The screen loop's send path measured whole, printed and never judged: the real Screen service
// sends over a real data channel (the WebRTC engine on loopback, to the node-datachannel
// receiver tests/e2e/receiver_ndc.mjs, which acknowledges every frame as the viewer does) from
// an in-memory desktop painted with the benchmark's desktop picture. For each frame of each
// workload:
//   - encode-and-send: the loop's own trace, from the end of the comparison to the last
//     message handed to the channel;
//   - the same rectangles' JPEG encoding alone, on the same encoding threads into nothing (the
//     first run as the loop finds the threads and caches, and the median of three after it),
//     and on one thread with libjpeg-turbo directly;
//   - the arrival of the frame's end at the receiver, from the end of the comparison.
//
//   screen_loop_bench [--frames N] [--source DIR]
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "desktop_fixture.h"
#include "platform/fake/fake_desktop.h"
#include "receiver_pair.h"
#include "screen/screen.h"
#include "screen/tiles.h"
#include "session/dchan.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;

// A detached channel as the sending side of a Dchan, as the session makes it.
class StreamSink final : public MessageSink {
 public:
  explicit StreamSink(DataStream& stream) : stream_(stream) {}
  Error sendMessage(std::string_view bytes) override { return stream_.write(bytes); }
  Error sendBatch(std::span<const std::string_view> messages) override {
    return stream_.writeBatch(messages);
  }
  size_t bufferedAmount() const override { return stream_.bufferedAmount(); }

 private:
  DataStream& stream_;
};

struct Traced {
  int rects = 0;
  std::int64_t compared = 0, sent = 0;  // wall-clock microseconds
};

// The loop's trace lines of the log at `path`, by frame.
std::map<int, Traced> readTrace(const std::string& path) {
  std::map<int, Traced> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("screen trace: frame ");
    if (at == std::string::npos) continue;
    int frame = 0, rects = 0;
    long long woke = 0, start = 0, compared = 0, sent = 0;
    if (std::sscanf(line.c_str() + at,
                    "screen trace: frame %d rects %d woke %lld start %lld compared %lld sent %lld",
                    &frame, &rects, &woke, &start, &compared, &sent) == 6)
      out[frame] = Traced{rects, compared, sent};
  }
  return out;
}

double ms(BenchClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One frame as the bench made it: the picture after the change and the rectangles the loop's
// comparison finds in it.
struct Made {
  std::vector<std::uint8_t> picture;
  std::vector<ScreenRect> rects;
};

// What was measured of one frame besides the loop's trace.
struct Measured {
  int sequence = 0;
  size_t rects = 0;
  double arrivedMs = 0;  // wall clock of the frame's end at the receiver
  double poolMs = 0, singleMs = 0;
  double coldMs = 0;  // the first of the pool's runs
};

// The JPEG encoding alone of a frame's rectangles: on `workers` threads into nothing, or
// (workers 0) on this thread with libjpeg-turbo itself.
double encodeAlone(const Made& m, int workers, int repeats, double* cold = nullptr) {
  FrameWriter writer(kMaxMessageBytes, kJpegQuality, std::max(1, workers));
  tjhandle tj = tjInitCompress();
  std::vector<unsigned char> out(tjBufSize(kW, kBlockSide * 4, TJSAMP_420));
  const auto nothing = [](std::string_view) { return Error(); };
  std::vector<double> times;
  for (int i = 0; i < repeats + 1; i++) {
    const auto t0 = BenchClock::now();
    if (workers > 0) {
      (void)writer.sendFrame(1, m.picture.data(), kW, kH, m.rects, nothing);
    } else {
      for (const ScreenRect& r : m.rects) {
        unsigned char* buf = out.data();
        unsigned long size = out.size();
        tjCompress2(tj, m.picture.data() + (static_cast<size_t>(r.y) * kW + r.x) * 4, r.w, kW * 4,
                    r.h, TJPF_BGRX, &buf, &size, TJSAMP_420, kJpegQuality, TJFLAG_NOREALLOC);
      }
    }
    times.push_back(ms(BenchClock::now() - t0));
  }
  tjDestroy(tj);
  if (cold) *cold = times.front();  // with the threads and caches as the loop finds them
  times.erase(times.begin());
  return percentile(times, 0.5);
}

// A workload: what changes on the desktop before each frame.
struct Workload {
  const char* name;
  void (*change)(FakeDesktop&, bench::Picture&, int, Screen&);
  bool whole;  // the frame repaints everything
};

// 25 blocks in distinct places, each repainted with another part of the picture.
void scatteredBlocks(FakeDesktop& desk, bench::Picture& pic, int n, Screen&) {
  for (int i = 0; i < 25; i++) {
    const int x = ((i % 5) * 6 + 1) * kBlockSide, y = ((i / 5) * 3 + 1) * kBlockSide;
    const int sx = ((i * 7 + n * 3) % 25) * kBlockSide;
    for (int row = 0; row < kBlockSide; row++)
      std::memcpy(pic.px.data() + (static_cast<size_t>(y + row) * kW + x) * 4,
                  pic.px.data() + (static_cast<size_t>(row + 600) * kW + sx) * 4, kBlockSide * 4);
  }
  desk.paint(0, 0, kW, kH, pic.px.data());
}

// A 400 × 300 window whose content changes.
void windowRepaint(FakeDesktop& desk, bench::Picture& pic, int n, Screen&) {
  bench::textBlock(pic, 700, 300, 400, 300, static_cast<std::uint32_t>(n + 1), n % 2 ? 30 : 200);
  desk.paint(0, 0, kW, kH, pic.px.data());
}

// The viewer asks for the whole picture.
void fullRepaint(FakeDesktop&, bench::Picture&, int, Screen& screen) {
  screen.Repair();
}

int run(const std::string& source, int frames) {
  testing::ReceiverPair pair;
  if (Error e = pair.connect(source, {"input", "ack"}, "frames")) {
    std::fprintf(stderr, "no receiving peer: %s\n", e.message().c_str());
    return 1;
  }
  const std::string logPath =
      (std::filesystem::temp_directory_path() / "ov_screen_loop_bench.log").string();
  if (Error e = processLog().open(logPath)) {
    std::fprintf(stderr, "log: %s\n", e.message().c_str());
    return 1;
  }
  Dchan input("input"), ack("ack");
  input.attach(std::make_shared<StreamSink>(pair.stream("input")));
  ack.attach(std::make_shared<StreamSink>(pair.stream("ack")));
  bench::Picture pic = bench::desktopPicture(kW, kH);
  FakeDesktop desk(kW, kH);
  desk.paint(0, 0, kW, kH, pic.px.data());
  SessionLink link;
  link.admitted = [] { return true; };
  link.input = &input;
  link.ack = &ack;
  ScreenOptions options;
  options.trace = true;
  auto screen = NewScreen(link, desk, options);

  // The viewer's acknowledgements come back on "input".
  std::atomic<bool> done{false};
  std::jthread acks([&] {
    DataStream& in = pair.stream("input");
    while (!done) {
      auto m = in.readMessage(1 << 20);
      if (!m) return;
      json::Json j = json::Json::parse(*m, nullptr, false);
      if (j.is_discarded() || j.value("Type", 0) != 21) continue;
      json::Json p = json::Json::parse(j.value("Payload", std::string()), nullptr, false);
      if (!p.is_discarded()) screen->Ack(p.value("Sequence", 0));
    }
  });

  // Leaving closes the connection first, which ends the reader's wait.
  struct Closer {
    testing::ReceiverPair& pair;
    ~Closer() { pair.close(); }
  } closer{pair};

  screen->Start();
  // The first frame (the whole picture) is the start, not a measurement.
  if (!pair.next("frame", 20s)) {
    std::fprintf(stderr, "the first frame did not arrive\n");
    return 1;
  }
  std::vector<std::uint8_t> shown = pic.px;

  const Workload workloads[] = {{"25 scattered blocks", scatteredBlocks, false},
                                {"a 400x300 window", windowRepaint, false},
                                {"full repaint (17 strips)", fullRepaint, true}};
  std::printf("screen loop over a real data channel, %dx%d, %d encoding threads, %d frames each\n",
              kW, kH, defaultEncodeWorkers(), frames);
  for (const Workload& w : workloads) {
    std::vector<Measured> measured;
    for (int n = 0; n < frames; n++) {
      w.change(desk, pic, n, *screen);
      Made m;
      m.picture = pic.px;
      if (w.whole)
        splitRows({0, 0, kW, kH}, m.rects);
      else
        diffBlocks(shown.data(), m.picture.data(), kW, kH, m.rects);
      auto f = pair.next("frame", 20s);
      if (!f) {
        std::fprintf(stderr, "no frame arrived\n");
        return 1;
      }
      shown = m.picture;
      // A round that took two changes at once is not this frame's measure.
      if ((*f)["rects"].get<size_t>() != m.rects.size()) continue;
      // While the loop waits for the next change: the same rectangles' encoding alone.
      Measured one{(*f)["sequence"].get<int>(), m.rects.size(), (*f)["at"].get<double>()};
      one.poolMs = encodeAlone(m, defaultEncodeWorkers(), 3, &one.coldMs);
      one.singleMs = encodeAlone(m, 0, 3);
      measured.push_back(one);
      std::this_thread::sleep_for(60ms);  // the next change in a round of its own
    }
    processLog().close();
    const auto trace = readTrace(logPath);
    (void)processLog().open(logPath);
    std::vector<double> send, pool, cold, single, arrive, ratio, ratioCold;
    size_t rects = 0;
    for (const Measured& m : measured) {
      auto t = trace.find(m.sequence);
      if (t == trace.end()) continue;
      const double s = static_cast<double>(t->second.sent - t->second.compared) / 1000.0;
      send.push_back(s);
      pool.push_back(m.poolMs);
      cold.push_back(m.coldMs);
      single.push_back(m.singleMs);
      arrive.push_back(m.arrivedMs - static_cast<double>(t->second.compared) / 1000.0);
      ratio.push_back(s / m.poolMs);
      ratioCold.push_back(s / m.coldMs);
      rects = m.rects;
    }
    std::printf(
        "%-26s rects %3zu  encode-and-send p50 %6.2f p95 %6.2f ms | JPEG alone: %d threads p50 "
        "%6.2f ms (first run %6.2f), one thread %6.2f ms | ratio p50 %.2f p95 %.2f, to the first "
        "run %.2f (aim <= 1.2) "
        "| to the receiver p50 %6.2f p95 %6.2f ms | frames %zu\n",
        w.name, rects, percentile(send, 0.5), percentile(send, 0.95), defaultEncodeWorkers(),
        percentile(pool, 0.5), percentile(cold, 0.5), percentile(single, 0.5),
        percentile(ratio, 0.5), percentile(ratio, 0.95), percentile(ratioCold, 0.5),
        percentile(arrive, 0.5), percentile(arrive, 0.95), send.size());
  }
  done = true;
  screen->Stop();
  processLog().close();
  std::filesystem::remove(logPath);
  return 0;
}

}  // namespace
}  // namespace ov

int main(int argc, char** argv) {
  std::string source = OV_SOURCE_DIR;
  int frames = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--frames") frames = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--source") source = argv[i + 1];
  }
  return ov::run(source, frames);
}
