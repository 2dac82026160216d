// The screen service following the desktop's displays while it streams: the viewer gets the new
// list and a whole picture of the shown display at its new size.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/fake/fake_desktop.h"
#include "screen/screen.h"
#include "session/protocol.h"
#include "stream_recorder.h"

namespace ov {
namespace {

using testing::readFrames;
using testing::ReceivedFrame;
using testing::RecordingSink;

ScreenOptions quickOptions() {
  ScreenOptions o;
  o.frameInterval = 5ms;
  o.idleInterval = 10ms;
  o.notAdmittedPause = 5ms;
  o.failedFramePause = 5ms;
  o.grabRetryPause = 5ms;
  // Only a display change or a request may end a quiet wait within a test's time.
  o.quietWait = 1h;
  o.ackTimeout = 1h;
  o.drainTimeout = 1h;
  return o;
}

Monitor display(int left, int width, int height, std::string name, bool primary,
                std::string key = "") {
  return Monitor{left, 0, width, height, std::move(name), primary, std::move(key)};
}

// One display list as the viewer reads it.
struct ReceivedList {
  std::vector<std::string> names;
  std::vector<std::pair<int, int>> sizes;
  int active = -1;
};

class DisplaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input.attach(inputSink);
    ack.attach(ackSink);
  }
  void TearDown() override {
    if (screen) screen->Stop();
  }

  void start(std::vector<Monitor> monitors) {
    desk.setMonitors(std::move(monitors));
    SessionLink l;
    l.admitted = [] { return true; };
    l.input = &input;
    l.ack = &ack;
    screen = NewScreen(l, desk, quickOptions());
    screen->Start();
  }

  std::vector<ReceivedList> lists() {
    std::vector<ReceivedList> out;
    for (const auto& m : ackSink->messages()) {
      auto env = decodeEnvelope(m);
      if (!env.ok() || env->type != msg::kMonitorList) continue;
      const auto doc = json::Json::parse(env->payload, nullptr, false);
      EXPECT_FALSE(doc.is_discarded()) << env->payload;
      if (doc.is_discarded()) continue;
      ReceivedList list;
      for (const auto& one : doc["Monitors"]) {
        list.names.push_back(one["Name"].get<std::string>());
        list.sizes.emplace_back(one["Width"].get<int>(), one["Height"].get<int>());
      }
      list.active = doc["ActiveIndex"].get<int>();
      out.push_back(std::move(list));
    }
    return out;
  }

  // Acknowledges every frame until one of `width` × `height`, painted whole, comes after the
  // first `seen` frames; nothing after 10 s.
  std::optional<ReceivedFrame> wholeFrameOfSize(size_t seen, int width, int height) {
    std::vector<ScreenRect> strips;
    splitRows({0, 0, width, height}, strips);
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      auto frames = readFrames(inputSink->messages());
      if (!frames) return std::nullopt;
      for (size_t i = 0; i < frames->size(); i++) {
        const ReceivedFrame& f = (*frames)[i];
        if (f.ended) screen->Ack(static_cast<std::int32_t>(f.sequence));
        if (i >= seen && f.ended && f.width == static_cast<std::uint32_t>(width) &&
            f.height == static_cast<std::uint32_t>(height) && f.rects == strips)
          return f;
      }
    }
    return std::nullopt;
  }
  size_t framesSoFar() {
    auto frames = readFrames(inputSink->messages());
    return frames ? frames->size() : 0;
  }

 public:
  FakeDesktop desk{3200, 1200};
  std::shared_ptr<RecordingSink> inputSink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> ackSink = std::make_shared<RecordingSink>();
  Dchan input{"input"};
  Dchan ack{"ack"};
  std::unique_ptr<Screen> screen;
};

struct ChangeCase {
  const char* what;
  std::vector<Monitor> before;
  int select;  // the display the viewer chose first
  std::vector<Monitor> after;
  std::vector<std::string> names;  // of the new list
  int active;                      // the new list's shown display
  int width, height;               // of the picture that follows
};

std::vector<ChangeCase> changeCases() {
  const Monitor a = display(0, 1920, 1080, "Display 1 (primary)", true, "A");
  const Monitor b = display(1920, 1280, 1024, "Display 2", false, "B");
  return {
      {"the shown display resized",
       {a},
       0,
       {display(0, 1280, 720, a.name, true, "A")},
       {a.name},
       0,
       1280,
       720},
      {"a display added before the shown one keeps it shown",
       {a},
       0,
       {display(0, 800, 600, "Display 1", false, "C"),
        display(800, 1920, 1080, "Display 2 (primary)", true, "A")},
       {"Display 1", "Display 2 (primary)"},
       1,
       1920,
       1080},
      {"the shown display removed: the primary one is shown",
       {a, b},
       1,
       {a},
       {a.name},
       0,
       1920,
       1080},
      {"the shown display moved and grown beyond the desktop",
       {a, b},
       1,
       {a, display(2400, 1600, 1200, "Display 2", false, "B")},
       {a.name, "Display 2"},
       1,
       1600,
       1200},
      {"without keys the name tells the shown display",
       {display(0, 1920, 1080, "HDMI-1", true), display(1920, 1280, 1024, "DP-1", false)},
       1,
       {display(0, 1920, 1080, "HDMI-1", true), display(1920, 1024, 768, "DP-1", false)},
       {"HDMI-1", "DP-1"},
       1,
       1024,
       768},
  };
}

// Both ways a backend may tell: its count of display changes, or each grabber on its own.
TEST_F(DisplaysTest, AChangeOfTheDisplaysSendsTheNewListAndAWholePictureOfTheShownOne) {
  for (const bool byGrabber : {false, true}) {
    for (const ChangeCase& c : changeCases()) {
      SCOPED_TRACE(std::string(c.what) + (byGrabber ? ", told by the grabber" : ", counted"));
      inputSink = std::make_shared<RecordingSink>();
      ackSink = std::make_shared<RecordingSink>();
      input.attach(inputSink);
      ack.attach(ackSink);
      desk.tellDisplaysByGrabber(byGrabber);
      desk.reportChanges(true);
      start(c.before);
      const Monitor first = c.before[c.select];
      if (c.select != 0) screen->Select(c.select);
      ASSERT_TRUE(wholeFrameOfSize(0, first.width, first.height)) << "the first picture";
      const size_t listsBefore = lists().size();
      const size_t seen = framesSoFar();

      desk.setMonitors(c.after);
      ASSERT_TRUE(wholeFrameOfSize(seen, c.width, c.height)) << "no picture at the new size";
      auto got = lists();
      ASSERT_EQ(got.size(), listsBefore + 1) << "one new list";
      EXPECT_EQ(got.back().names, c.names);
      EXPECT_EQ(got.back().active, c.active);
      EXPECT_EQ(got.back().sizes[c.active], std::make_pair(c.width, c.height));
      EXPECT_EQ(screen->ActiveBounds().key, c.after[c.active].key);
      screen->Stop();
      screen.reset();
    }
  }
}

TEST_F(DisplaysTest, AChangeThatLeavesTheListAsItWasSendsNothing) {
  const Monitor a = display(0, 1920, 1080, "Display 1 (primary)", true, "A");
  desk.reportChanges(true);
  start({a});
  ASSERT_TRUE(wholeFrameOfSize(0, 1920, 1080));
  const size_t seen = framesSoFar();
  desk.setMonitors({a});
  // A paint after the change: its frame shows the loop went past the change.
  std::this_thread::sleep_for(50ms);
  desk.fill(10, 10, 5, 5, 0x00ffffff);
  ASSERT_TRUE(inputSink->waitFor(
      [&](const auto& ms) { return testing::endedFrames(ms) > static_cast<int>(seen); }));
  EXPECT_TRUE(lists().empty()) << "no list: nothing changed";
  auto frames = readFrames(inputSink->messages());
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->back().rects.size(), 1u) << "no repaint of everything";
}

TEST_F(DisplaysTest, TheNewListComesWhileTheViewerHasNotAcknowledgedAnyFrame) {
  const Monitor a = display(0, 1920, 1080, "Display 1 (primary)", true, "A");
  desk.onGrab([this](int n) { desk.setPixel(7, 7, n % 2 ? 0x00ffffff : 0); });
  start({a});
  // Both credits out: the loop waits for an acknowledgement.
  ASSERT_TRUE(inputSink->waitFor([](const auto& ms) { return testing::endedFrames(ms) >= 2; }));
  desk.setMonitors({display(0, 1024, 768, a.name, true, "A")});
  auto listCount = [](const std::vector<std::string>& ms) {
    int n = 0;
    for (const auto& m : ms) {
      auto env = decodeEnvelope(m);
      if (env.ok() && env->type == msg::kMonitorList) n++;
    }
    return n;
  };
  EXPECT_TRUE(ackSink->waitFor([&](const auto& ms) { return listCount(ms) == 1; }))
      << "no list without an acknowledgement";
  EXPECT_EQ(testing::endedFrames(inputSink->messages()), 2) << "no frame without a credit";
  ASSERT_TRUE(wholeFrameOfSize(0, 1024, 768)) << "the picture at the new size once acknowledged";
  EXPECT_EQ(lists().size(), 1u);
}

TEST_F(DisplaysTest, StartAfterStopStartsNoLoop) {
  SessionLink l;
  l.admitted = [] { return true; };
  l.input = &input;
  l.ack = &ack;
  screen = NewScreen(l, desk, quickOptions());
  screen->Stop();
  screen->Start();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(desk.capturers(), 0) << "no grabber: no loop ran";
  EXPECT_TRUE(inputSink->messages().empty());
  screen->Start();
  screen->Stop();
  EXPECT_EQ(desk.capturers(), 0);
}

}  // namespace
}  // namespace ov
