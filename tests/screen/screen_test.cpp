#include "screen/screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "platform/fake/fake_desktop.h"
#include "session/protocol.h"
#include "stream_recorder.h"

namespace ov {
namespace {

using std::chrono::milliseconds;
using testing::endedFrames;
using testing::readFrames;
using testing::ReceivedFrame;
using testing::RecordingSink;
using testing::startedFrames;

constexpr std::uint32_t kWhite = 0x00ffffff;

// Durations short enough for tests; the acknowledgement timeout is out of the way unless a test
// sets it.
ScreenOptions quick() {
  ScreenOptions o;
  o.frameInterval = 5ms;
  o.idleInterval = 10ms;
  o.notAdmittedPause = 5ms;
  o.failedFramePause = 5ms;
  o.grabRetryPause = 5ms;
  o.ackTimeout = 1h;
  o.drainTimeout = 1h;
  return o;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = std::filesystem::temp_directory_path() /
               ("screen_test_" + std::to_string(::getpid()) + ".log");
    ASSERT_FALSE(processLog().open(logPath_.string()));
    input.attach(inputSink);
    ack.attach(ackSink);
  }
  void TearDown() override {
    if (screen) screen->Stop();
    processLog().close();
    std::filesystem::remove(logPath_);
  }

  void start(ScreenOptions o = quick()) {
    screen = NewScreen(link(), desk, o);
    screen->Start();
  }
  SessionLink link() {
    SessionLink l;
    l.admitted = [this] { return admitted.load(); };
    l.input = &input;
    l.ack = &ack;
    return l;
  }

  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool waitForLog(const std::string& text, milliseconds d = milliseconds(10000)) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Rounds hold a credit while they run, so the count is checked between rounds.
  bool creditsBecome(size_t n) {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(1ms))
      if (screen->freeCredits() == n) return true;
    return false;
  }
  bool waitForEnded(int n) {
    return inputSink->waitFor([n](const auto& ms) { return endedFrames(ms) >= n; });
  }
  std::vector<ReceivedFrame> frames() {
    auto f = readFrames(inputSink->messages());
    EXPECT_TRUE(f) << "malformed stream";
    return f ? *f : std::vector<ReceivedFrame>{};
  }
  // Envelopes of `type` on "ack", as their payload texts.
  std::vector<std::string> ackPayloads(std::int64_t type) {
    std::vector<std::string> out;
    for (const auto& m : ackSink->messages()) {
      auto env = decodeEnvelope(m);
      if (env.ok() && env->type == type) out.push_back(env->payload);
    }
    return out;
  }
  void tilesRebuildTheDisplay(int left, int width, int height, size_t before);
  // Keeps the screen changing: every grab toggles one pixel.
  void changeOnEveryGrab() {
    desk.onGrab([this](int n) { desk.setPixel(500, 500, n % 2 ? kWhite : 0); });
  }

 public:
  FakeDesktop desk{1920, 1080};
  std::shared_ptr<RecordingSink> inputSink = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> ackSink = std::make_shared<RecordingSink>();
  Dchan input{"input"};
  Dchan ack{"ack"};
  std::atomic<bool> admitted{true};
  std::unique_ptr<Screen> screen;
  std::filesystem::path logPath_;
};

TEST_F(ScreenTest, FirstFrameIsSequenceOneInSeventeenStrips) {
  start();
  ASSERT_TRUE(waitForEnded(1));
  auto f = frames();
  ASSERT_GE(f.size(), 1u);
  EXPECT_EQ(f[0].sequence, 1u);
  EXPECT_EQ(f[0].width, 1920u);
  EXPECT_EQ(f[0].height, 1080u);
  std::vector<ScreenRect> strips;
  splitRows({0, 0, 1920, 1080}, strips);
  EXPECT_EQ(f[0].rects, strips);
  EXPECT_EQ(f[0].rects.size(), 17u);
}

TEST_F(ScreenTest, AFrameGoesToTheChannelInOneBatchOrAsFewAsItsBufferAllows) {
  struct Case {
    const char* name;
    size_t buffered;
    size_t batches;  // 0: more than one
  } cases[] = {
      {"room for the whole frame", 0, 1},
      {"room for 20000 bytes at a time", kBufferedHighMark - 20000, 0},
  };
  std::vector<std::string> unhindered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inputSink = std::make_shared<RecordingSink>();
    inputSink->setBuffered(c.buffered);
    input.attach(inputSink);
    start();
    ASSERT_TRUE(waitForEnded(1));
    screen->Stop();
    std::vector<std::string> first;
    for (const std::string& m : inputSink->messages()) {
      first.push_back(m);
      if (endedFrames(first) == 1) break;
    }
    const auto batches = inputSink->batches();
    size_t messages = 0;
    for (const auto& b : batches) {
      EXPECT_LE(b.bytes + b.bufferedBefore, kBufferedHighMark);
      messages += b.messages;
      if (messages >= first.size()) break;
    }
    EXPECT_EQ(messages, first.size()) << "every message went in a batch";
    if (c.batches) {
      EXPECT_EQ(batches.front().messages, first.size()) << "start, 17 strips and end at once";
      unhindered = first;
    } else {
      EXPECT_GT(batches.size(), 1u);
      EXPECT_EQ(first, unhindered) << "the same messages, in the same order";
    }
  }
}

TEST_F(ScreenTest, OnePixelChangeSendsOneBlockAndUnchangedRoundsSendNothing) {
  std::vector<Clock::time_point> grabTimes;
  std::mutex timesMu;
  desk.onGrab([&](int) {
    std::lock_guard lock(timesMu);
    grabTimes.push_back(Clock::now());
  });
  ScreenOptions o = quick();
  o.frameInterval = 10ms;
  o.idleInterval = 40ms;
  start(o);
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  // Let more than five unchanged rounds pass.
  while (desk.grabs() < 10)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(startedFrames(inputSink->messages()), 1);
  EXPECT_TRUE(creditsBecome(2)) << "unchanged rounds return their credit";
  {
    std::lock_guard lock(timesMu);
    // Unchanged rounds follow each other at the frame interval, and after the sixth one at the
    // idle interval (a little slack for the work done before each grab).
    EXPECT_GE(grabTimes[6] - grabTimes[1], 5 * o.frameInterval - 5ms);
    EXPECT_GE(grabTimes[9] - grabTimes[6], 3 * o.idleInterval - 5ms);
  }
  desk.setPixel(130, 70, kWhite);
  ASSERT_TRUE(waitForEnded(2));
  auto f = frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].sequence, 2u);
  EXPECT_EQ(f[1].rects, (std::vector<ScreenRect>{{128, 64, 64, 64}}));
  screen->Stop();  // the grab hook uses this test's locals
}

TEST_F(ScreenTest, WithChangeReportsQuietRoundsGrabNothingAndAChangeGrabsItsBandOnly) {
  desk.reportChanges(true);
  start();
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(desk.grabs(), 1) << "nothing reported changed: nothing grabbed";
  EXPECT_TRUE(creditsBecome(2));

  desk.setCursor(3);
  ASSERT_TRUE(ackSink->waitFor([](const auto& ms) { return ms.size() >= 2; }));
  EXPECT_EQ(ackSink->messages()[1], R"({"Type":22,"Payload":"{\"Cursor\":3}"})");
  EXPECT_EQ(desk.grabs(), 1) << "a pointer change needs no grab";

  desk.setPixel(130, 70, kWhite);
  ASSERT_TRUE(waitForEnded(2));
  auto f = frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].rects, (std::vector<ScreenRect>{{128, 64, 64, 64}}));
  EXPECT_EQ(desk.rowGrabs(), 1);
  EXPECT_EQ(desk.lastRows(), (std::pair<int, int>{64, 128}));
}

TEST_F(ScreenTest, WithChangeReportsAQuietScreenIsNotPolledAndRequestsWakeTheLoop) {
  desk.reportChanges(true);
  start();
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  EXPECT_TRUE(creditsBecome(2));
  const int asked = desk.changeQueries();
  std::this_thread::sleep_for(100ms);  // twenty frame intervals
  EXPECT_LE(desk.changeQueries() - asked, 1) << "quiet rounds wait for a report, not a timer";
  EXPECT_EQ(desk.grabs(), 1);

  // A repair and another display wake the waiting loop.
  screen->Repair();
  ASSERT_TRUE(waitForEnded(2));
  EXPECT_EQ(frames()[1].rects.size(), 17u) << "the whole display";
  screen->Ack(2);
  // A new list of displays wakes it (and repaints the primary one, the shown one being gone),
  // and so does the choice of another display; one at a time, so that each has its own round.
  desk.setMonitors({Monitor{0, 0, 960, 1080, "left", true}, Monitor{960, 0, 960, 1080, "right"}});
  ASSERT_TRUE(waitForEnded(3));
  EXPECT_EQ(frames()[2].rects.front().w, 960);
  screen->Ack(3);
  ASSERT_TRUE(creditsBecome(2));
  screen->Select(1);
  ASSERT_TRUE(waitForEnded(4));
  EXPECT_EQ(frames()[3].rects.front().w, 960);
  screen->Ack(4);
  EXPECT_TRUE(creditsBecome(2));
  // Stop ends the wait too (a wait that ran on would hold Stop for the whole quiet spell).
  screen->Stop();
  EXPECT_EQ(startedFrames(inputSink->messages()), 4);
}

TEST_F(ScreenTest, AChangeAfterAQuietSpellStartsARoundAtOnce) {
  std::vector<Clock::time_point> grabTimes;
  std::mutex timesMu;
  desk.onGrab([&](int) {
    std::lock_guard lock(timesMu);
    grabTimes.push_back(Clock::now());
  });
  desk.reportChanges(true);
  ScreenOptions o = quick();
  o.frameInterval = 2s;  // a round that waited for a timer tick would come that late
  start(o);
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  // The quiet round after the first frame has asked and found nothing: the loop now waits.
  for (auto until = Clock::now() + 10s; desk.changeQueries() < 2 && Clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  ASSERT_GE(desk.changeQueries(), 2);
  std::this_thread::sleep_for(50ms);
  const auto changed = Clock::now();
  desk.setPixel(130, 70, kWhite);
  ASSERT_TRUE(waitForEnded(2));
  const auto painted = Clock::now();
  EXPECT_LT(painted - changed, o.frameInterval) << "the change did not wait for a tick";
  screen->Ack(2);
  // A change straight after a frame still waits out the frame interval.
  desk.setPixel(700, 70, kWhite);
  ASSERT_TRUE(waitForEnded(3));
  {
    std::lock_guard lock(timesMu);
    ASSERT_EQ(grabTimes.size(), 3u);
    // The second frame's round started after the change before it.
    EXPECT_GE(grabTimes[2] - changed, o.frameInterval);
  }
  screen->Stop();  // the grab hook uses this test's locals
}

TEST_F(ScreenTest, WithChangeReportsDistantChangesGrabOnlyTheirOwnBands) {
  desk.reportChanges(true);
  start();
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  EXPECT_TRUE(creditsBecome(2));
  // A line near the top and one near the bottom (in one round or two): each its own band.
  desk.fill(10, 70, 20, 3, kWhite);
  desk.fill(700, 1000, 20, 3, kWhite);
  std::vector<ScreenRect> sent;
  ASSERT_TRUE(inputSink->waitFor([&](const auto& ms) {
    sent.clear();
    auto f = readFrames(ms);
    for (size_t i = 1; f && i < f->size(); i++)
      if ((*f)[i].ended) sent.insert(sent.end(), (*f)[i].rects.begin(), (*f)[i].rects.end());
    return sent.size() >= 2;
  }));
  EXPECT_EQ(sent, (std::vector<ScreenRect>{{0, 64, 64, 64}, {640, 960, 128, 64}}));
  EXPECT_EQ(desk.rowsGrabbed(), 128) << "two bands of 64 rows, nothing between them";
}

TEST_F(ScreenTest, RunsOfChangedBlocksAreJoinedPerBand) {
  start();
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  desk.onGrab([this](int) {
    desk.fill(0, 600, 192, 10, kWhite);  // three neighbouring blocks of band 576
    desk.fill(300, 600, 1, 1, kWhite);   // one more after a gap
  });
  ASSERT_TRUE(waitForEnded(2));
  EXPECT_EQ(frames()[1].rects, (std::vector<ScreenRect>{{0, 576, 192, 64}, {256, 576, 64, 64}}));
}

TEST_F(ScreenTest, AtMostTwoFramesWithoutAcknowledgement) {
  changeOnEveryGrab();
  start();
  ASSERT_TRUE(waitForEnded(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(startedFrames(inputSink->messages()), 2);
  EXPECT_EQ(screen->freeCredits(), 0u);

  screen->Ack(99);  // never sent
  screen->Ack(1);
  ASSERT_TRUE(waitForEnded(3));
  screen->Ack(1);  // again: changes nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(startedFrames(inputSink->messages()), 3);

  screen->Ack(2);
  ASSERT_TRUE(waitForEnded(4));
  auto f = frames();
  for (size_t i = 0; i < f.size(); i++)
    EXPECT_EQ(f[i].sequence, i + 1);
}

TEST_F(ScreenTest, AckTimeoutResetsCreditsAndRepaintsEverything) {
  changeOnEveryGrab();
  ScreenOptions o = quick();
  o.ackTimeout = 300ms;
  start(o);
  ASSERT_TRUE(waitForEnded(3));
  EXPECT_NE(log().find("frame ACK timeout; repairing"), std::string::npos);
  auto f = frames();
  EXPECT_LT(f[1].rects.size(), 17u) << "the second frame is a change only";
  std::vector<ScreenRect> strips;
  splitRows({0, 0, 1920, 1080}, strips);
  EXPECT_EQ(f[2].rects, strips) << "after the timeout the whole display is repainted";
  EXPECT_EQ(f[2].sequence, 3u);
}

TEST_F(ScreenTest, TileThatDoesNotFitFailsTheFrameAndTheNextOneRepaints) {
  // A limit that black tiles meet (after splitting) and a noisy 16 × 16 tile does not.
  std::vector<std::uint8_t> noisy(64 * 64 * 4);
  std::uint32_t s = 1;
  for (auto& b : noisy)
    b = static_cast<std::uint8_t>((s = s * 1103515245 + 12345) >> 16);
  std::vector<std::uint8_t> black(64 * 64 * 4, 0);
  TileEncoder enc;
  const size_t noisyTile = enc.imageRect(1, noisy.data(), 64, {0, 0, 16, 16})->size();
  const size_t blackTile = enc.imageRect(1, black.data(), 64, {0, 0, 16, 16})->size();
  ASSERT_LT(blackTile + 50, noisyTile);
  ScreenOptions o = quick();
  o.maxMessage = (blackTile + noisyTile) / 2;

  desk.setMonitors({Monitor{0, 0, 256, 128, "Display 1 (primary)", true}});
  start(o);
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  desk.paint(64, 0, 64, 64, noisy.data());
  ASSERT_TRUE(waitForLog("send frame: tile does not fit in a packet"));
  desk.fill(64, 0, 64, 64, 0);  // black again: the same picture as frame 1
  ASSERT_TRUE(waitForEnded(2));
  auto f = frames();
  const ReceivedFrame& failed = f[1];
  EXPECT_EQ(failed.sequence, 2u);
  EXPECT_FALSE(failed.ended);
  const ReceivedFrame& repaint = f.back();
  EXPECT_TRUE(repaint.ended);
  EXPECT_GT(repaint.sequence, 2u);
  long area = 0;
  for (const auto& r : repaint.rects)
    area += static_cast<long>(r.w) * r.h;
  EXPECT_EQ(area, 256 * 128) << "a full repaint, although nothing differs from frame 1";
  EXPECT_TRUE(creditsBecome(1)) << "the failed frames gave their credits back";
}

TEST_F(ScreenTest, SelectShowsAnotherDisplayOrKeepsTheCurrentOne) {
  FakeDesktop wide(3200, 1080);
  std::vector<Monitor> two{{0, 0, 1920, 1080, "Display 1 (primary)", true},
                           {1920, 0, 1280, 1024, "Display 2", false}};
  wide.setMonitors(two);
  screen = NewScreen(link(), wide, quick());
  screen->Start();
  ASSERT_TRUE(waitForEnded(1));
  std::vector<ScreenRect> strips;
  splitRows({0, 0, 1280, 1024}, strips);
  // Waits for a new frame of the second display, acknowledging every frame on the way (a round
  // that was already under way may still send the first display once).
  auto nextFrameOfDisplay2 = [&](size_t seen) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
      auto f = frames();
      for (const auto& one : f)
        if (one.ended) screen->Ack(static_cast<std::int32_t>(one.sequence));
      if (f.size() > seen && f.back().ended && f.back().width == 1280) return f.back();
    }
    ADD_FAILURE() << "no frame of display 2";
    return ReceivedFrame{};
  };

  size_t seen = frames().size();
  screen->Select(1);
  EXPECT_EQ(screen->ActiveBounds().left, 1920);
  ReceivedFrame shown = nextFrameOfDisplay2(seen);
  EXPECT_EQ(shown.height, 1024u);
  EXPECT_EQ(shown.rects, strips) << "the chosen display is painted whole";

  seen = frames().size();
  screen->Select(7);
  EXPECT_EQ(screen->ActiveBounds().left, 1920);
  shown = nextFrameOfDisplay2(seen);
  EXPECT_EQ(shown.rects, strips) << "repainted although nothing changed";

  auto lists = ackPayloads(msg::kMonitorList);
  ASSERT_EQ(lists.size(), 2u);
  const std::string want =
      R"j({"Monitors":[{"Index":0,"Name":"Display 1 (primary)","Width":1920,"Height":1080},)j"
      R"j({"Index":1,"Name":"Display 2","Width":1280,"Height":1024}],"ActiveIndex":1})j";
  EXPECT_EQ(lists[0], want);
  EXPECT_EQ(lists[1], want);
  EXPECT_EQ(wide.listings(), 3) << "listed at creation and on each selection";
  screen.reset();  // before `wide` goes
}

TEST_F(ScreenTest, CreationShowsThePrimaryDisplayAndListsEveryDisplay) {
  struct Case {
    std::vector<bool> primary;
    int active;
  } cases[] = {{{false, false}, 0}, {{false, true}, 1}, {{true, false, true}, 2}, {{true}, 0}};
  for (const Case& c : cases) {
    std::vector<Monitor> ms;
    for (size_t i = 0; i < c.primary.size(); i++)
      ms.push_back(Monitor{static_cast<int>(i) * 100, 0, 100, 50, "D", c.primary[i]});
    desk.setMonitors(ms);
    auto s = NewScreen(link(), desk, quick());
    EXPECT_EQ(s->ActiveBounds().left, c.active * 100);
  }
  ackSink = std::make_shared<RecordingSink>();
  ack.attach(ackSink);
  desk.setMonitors(
      {{0, 0, 100, 50, "D", false}, {100, 0, 100, 50, "D", false}, {200, 0, 100, 50, "D", true}});
  auto s = NewScreen(link(), desk, quick());
  s->SendMonitorList();
  admitted = false;  // the list does not depend on admission
  s->SendMonitorList();
  auto lists = ackSink->messages();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0],
            R"({"Type":17,"Payload":"{\"Monitors\":[{\"Index\":0,\"Name\":\"D\",\"Width\":100,)"
            R"(\"Height\":50},{\"Index\":1,\"Name\":\"D\",\"Width\":100,\"Height\":50},)"
            R"({\"Index\":2,\"Name\":\"D\",\"Width\":100,\"Height\":50}],\"ActiveIndex\":2}"})");
}

TEST_F(ScreenTest, ActiveBoundsFallsBackToTheWholeScreen) {
  desk.setMonitors({{0, 0, 100, 100, "a", false}, {100, 0, 100, 100, "b", true}});
  screen = NewScreen(link(), desk, quick());
  desk.setMonitors({});
  screen->Select(0);  // the fresh list is empty: the index stays, and no longer exists
  Monitor m = screen->ActiveBounds();
  EXPECT_EQ(m.left, 0);
  EXPECT_EQ(m.width, 1920);
  EXPECT_EQ(m.height, 1080);
  EXPECT_EQ(m.name, "");
  EXPECT_FALSE(m.primary);
}

TEST_F(ScreenTest, CursorChangeIsReportedWithoutAFrame) {
  start();
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  desk.setCursor(1);
  ASSERT_TRUE(ackSink->waitFor([](const auto& ms) { return ms.size() >= 2; }));
  std::this_thread::sleep_for(50ms);
  auto ms = ackSink->messages();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0], R"({"Type":22,"Payload":"{\"Cursor\":0}"})") << "first round reports it";
  EXPECT_EQ(ms[1], R"({"Type":22,"Payload":"{\"Cursor\":1}"})");
  EXPECT_EQ(startedFrames(inputSink->messages()), 1);
}

TEST_F(ScreenTest, CursorThatCouldNotBeSentIsSentLater) {
  ack.detach();
  desk.setCursor(4);
  start();
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  ack.attach(ackSink);
  ASSERT_TRUE(ackSink->waitFor([](const auto& ms) { return !ms.empty(); }));
  EXPECT_EQ(ackSink->messages()[0], R"({"Type":22,"Payload":"{\"Cursor\":4}"})");
}

TEST_F(ScreenTest, NothingIsSentUntilAdmitted) {
  admitted = false;
  start();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(desk.grabs(), 0);
  EXPECT_TRUE(inputSink->messages().empty());
  EXPECT_TRUE(creditsBecome(2));
  admitted = true;
  ASSERT_TRUE(waitForEnded(1));
}

TEST_F(ScreenTest, FailedGrabIsRetriedSilently) {
  desk.setGrabError(Error("no screen"));
  start();
  while (desk.grabs() < 3)
    std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(inputSink->messages().empty());
  EXPECT_TRUE(creditsBecome(2));
  desk.setGrabError(Error());
  ASSERT_TRUE(waitForEnded(1));
  EXPECT_EQ(log().find("no screen"), std::string::npos);
}

TEST_F(ScreenTest, SendWaitsForTheChannelToDrain) {
  inputSink->setBuffered(kBufferedHighMark);
  ScreenOptions o = quick();
  o.drainTimeout = 300ms;
  start(o);
  ASSERT_TRUE(waitForLog("send frame: screen channel did not drain"));
  EXPECT_TRUE(inputSink->messages().empty());
  EXPECT_TRUE(creditsBecome(2));
  // Room for small messages only: the frame start fits, the strips wait.
  inputSink->setBuffered(kBufferedHighMark - kFrameStartBytes);
  ASSERT_TRUE(inputSink->waitFor([](const auto& ms) { return !ms.empty(); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(inputSink->messages().size(), 1u);
  inputSink->setBuffered(0);
  ASSERT_TRUE(waitForEnded(1));
}

TEST_F(ScreenTest, StreamFailuresAreLoggedAndRepaired) {
  struct Case {
    const char* name;
    std::function<void(ScreenTest&)> breakIt;
    std::string logged;
  } cases[] = {
      // A closed channel ends the loop instead (ClosedChannelStopsGrabbingAndLogsOnce).
      {"send error", [](ScreenTest& t) { t.inputSink->failWith(Error("sctp gone")); },
       "send frame: sctp gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inputSink = std::make_shared<RecordingSink>();
    input.attach(inputSink);
    ASSERT_FALSE(processLog().open(logPath_.string()));
    screen = NewScreen(link(), desk, quick());
    screen->Start();
    ASSERT_TRUE(waitForEnded(1));
    screen->Ack(1);
    c.breakIt(*this);
    desk.setPixel(1, 1, desk.grabs());
    ASSERT_TRUE(waitForLog(c.logged));
    inputSink->failWith(Error());
    input.attach(inputSink);
    ASSERT_TRUE(waitForEnded(2));
    auto f = frames();
    EXPECT_EQ(f.back().rects.size(), 17u) << "repaint after the failure";
    EXPECT_GT(f.back().sequence, 2u);
    screen->Stop();
  }
}

TEST_F(ScreenTest, ClosedChannelStopsGrabbingAndLogsOnce) {
  changeOnEveryGrab();
  start();
  ASSERT_TRUE(waitForEnded(1));
  input.detach();  // the viewer closed "input" (or its reader ended)
  screen->Ack(1);
  ASSERT_TRUE(waitForLog("screen: the input channel closed; capture stops"));
  const int grabs = desk.grabs();
  std::this_thread::sleep_for(60ms);  // a dozen rounds, had the loop gone on
  EXPECT_EQ(desk.grabs(), grabs);
  std::string text = log();
  size_t first = text.find("capture stops");
  EXPECT_EQ(text.find("capture stops", first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("send frame"), std::string::npos) << text;
  screen->Stop();  // the loop has ended already: Stop still returns
}

TEST_F(ScreenTest, StartAndStopHappenOnce) {
  screen = NewScreen(link(), desk, quick());
  screen->Stop();
  screen->Start();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(desk.grabs(), 0) << "a stopped service does not stream";
  screen->Stop();

  screen = NewScreen(link(), desk, quick());
  changeOnEveryGrab();
  screen->Start();
  screen->Start();
  ASSERT_TRUE(waitForEnded(2));
  screen->Stop();
  const size_t sent = inputSink->messages().size();
  screen->Ack(1);
  screen->Ack(2);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(inputSink->messages().size(), sent);
  auto f = frames();
  for (size_t i = 0; i < f.size(); i++)
    EXPECT_EQ(f[i].sequence, i + 1) << "one loop only";
}

// Paints changes one after the other on the shown display (at `left` on the canvas) and checks
// that painting every tile received over the previous picture gives that display each time.
// Paints changes one after the other on the shown display (at `left` on the canvas, painted
// with a desktop-like picture before the screen started; `before` frames came first) and checks
// that painting every tile received over the previous picture gives that display each time.
void ScreenTest::tilesRebuildTheDisplay(int left, int width, int height, size_t before) {
  std::vector<std::uint8_t> picture(static_cast<size_t>(width) * height * 4, 0);
  size_t shown = before;
  Monitor whole{left, 0, width, height, "", false};
  const std::vector<std::function<void()>> changes = {
      [&] { desk.fill(left + 100, 100, 300, 20, 0x00204080); },
      [&] { desk.fill(left + width - 20, height - 10, 20, 10, kWhite); },
      [&] {
        std::vector<std::uint8_t> other;
        testing::paintDesktopLike(other, 640, 480, 9);
        desk.paint(left + 200, 300, 640, 480, other.data());
      },
      [&] { desk.setPixel(left, 0, kWhite); },
      // Off the shown display: the next frame only carries the change after it.
      [&] {
        desk.fill(left == 0 ? width : 0, 500, 50, 50, kWhite);
        desk.fill(left + 10, 1000, 5, 5, 0x00ff0000);
      },
  };
  for (size_t step = 0; step <= changes.size(); step++) {
    std::vector<std::uint8_t> want = desk.snapshot(whole);
    ASSERT_TRUE(waitForEnded(static_cast<int>(before + step) + 1));
    auto f = frames();
    ASSERT_EQ(f.size(), before + step + 1) << "one frame per change";
    for (; shown < f.size(); shown++)
      ASSERT_TRUE(testing::paintFrame(f[shown], picture, width, height));
    auto err = testing::compareColours(want, picture, width);
    EXPECT_LT(err.mean, 4.5) << "step " << step;
    EXPECT_LT(err.worstBlock, 12.0) << "step " << step;
    screen->Ack(static_cast<std::int32_t>(f.back().sequence));
    if (step < changes.size()) changes[step]();
  }
}

void paintDesktopLikeOn(FakeDesktop& desk, int width, int height) {
  std::vector<std::uint8_t> desktop;
  testing::paintDesktopLike(desktop, width, height, 1);
  desk.paint(0, 0, width, height, desktop.data());
}

TEST_F(ScreenTest, PaintingEveryTileOverThePreviousPictureGivesTheScreen) {
  paintDesktopLikeOn(desk, 1920, 1080);
  start();
  tilesRebuildTheDisplay(0, 1920, 1080, 0);
}

TEST_F(ScreenTest, WithChangeReportsTheTilesStillRebuildEachDisplay) {
  paintDesktopLikeOn(desk, 1920, 1080);
  desk.reportChanges(true);
  desk.setMonitors({Monitor{0, 0, 960, 1080, "Display 1 (primary)", true},
                    Monitor{960, 0, 960, 1080, "Display 2", false}});
  start();
  ASSERT_TRUE(waitForEnded(1));
  screen->Ack(1);
  screen->Select(1);
  tilesRebuildTheDisplay(960, 960, 1080, 1);
  EXPECT_GT(desk.rowGrabs(), 0) << "changes were grabbed by their rows";
}

}  // namespace
}  // namespace ov
