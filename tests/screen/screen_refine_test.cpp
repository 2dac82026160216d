#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/fake/fake_desktop.h"
#include "screen/screen.h"
#include "stream_recorder.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::compareColours;
using testing::endedFrames;
using testing::paintDesktopLike;
using testing::paintFrame;
using testing::readFrames;
using testing::RecordingSink;

constexpr int kWidth = 1920, kHeight = 1080;

// The screen loop with changes refined, on a desktop-like picture, whether or not the grabber
// can tell what changed: a change sends the pixels that differ only, and the frames painted in
// order rebuild the desktop.
TEST(ScreenRefinedChanges, SendOnlyTheChangedPixelsAndRebuildTheDesktop) {
  for (bool reports : {false, true}) {
    SCOPED_TRACE(reports ? "the grabber reports its changes" : "the grabber cannot tell");
    FakeDesktop desk{kWidth, kHeight};
    std::vector<std::uint8_t> picture;
    paintDesktopLike(picture, kWidth, kHeight, 5);
    desk.paint(0, 0, kWidth, kHeight, picture.data());
    desk.reportChanges(reports);
    auto sink = std::make_shared<RecordingSink>();
    Dchan input{"input"};
    Dchan ack{"ack"};
    input.attach(sink);
    ack.attach(std::make_shared<RecordingSink>());
    SessionLink link;
    link.admitted = [] { return true; };
    link.input = &input;
    link.ack = &ack;
    ScreenOptions o;
    o.frameInterval = 5ms;
    o.idleInterval = 10ms;
    o.refineChanges = true;
    std::unique_ptr<Screen> screen = NewScreen(link, desk, o);
    screen->Start();
    auto ended = [&](int n) {
      return sink->waitFor([n](const auto& ms) { return endedFrames(ms) >= n; });
    };
    ASSERT_TRUE(ended(1));
    screen->Ack(1);

    // A short line of text in one block, a pixel far from it, and a column of changed glyphs
    // down three bands (as the line numbers of a scrolled terminal).
    // All in one paint, so that no round sees part of it.
    std::vector<std::uint8_t> changed = picture;
    auto fill = [&](int x0, int y0, int w, int h) {
      for (int y = y0; y < y0 + h; y++)
        std::fill_n(changed.begin() + (static_cast<std::ptrdiff_t>(y) * kWidth + x0) * 4, w * 4,
                    std::uint8_t{0xff});
    };
    fill(10, 70, 20, 3);
    fill(1700, 1000, 1, 1);
    for (int y = 400; y < 590; y += 13)
      fill(900, y, 12, 9);
    desk.paint(0, 0, kWidth, kHeight, changed.data());
    ASSERT_TRUE(sink->waitFor([](const auto& ms) {
      auto f = readFrames(ms);
      size_t rects = 0;
      for (size_t i = 1; f && i < f->size(); i++)
        if ((*f)[i].ended) rects += (*f)[i].rects.size();
      return rects >= 3;
    }));
    screen->Stop();

    auto frames = readFrames(sink->messages());
    ASSERT_TRUE(frames);
    std::vector<ScreenRect> sent;
    std::vector<std::uint8_t> shown(picture.size(), 0);
    for (const auto& f : *frames) {
      if (!f.ended) continue;
      ASSERT_TRUE(paintFrame(f, shown, kWidth, kHeight)) << "frame " << f.sequence;
      if (f.sequence > 1) sent.insert(sent.end(), f.rects.begin(), f.rects.end());
    }
    std::sort(sent.begin(), sent.end(),
              [](const ScreenRect& a, const ScreenRect& b) { return a.y < b.y; });
    EXPECT_EQ(sent,
              (std::vector<ScreenRect>{{0, 64, 32, 16}, {896, 400, 16, 192}, {1696, 992, 16, 16}}));
    const auto error = compareColours(shown, desk.snapshot(Monitor{0, 0, kWidth, kHeight}), kWidth);
    EXPECT_LT(error.mean, 4.5) << "within JPEG error";
    EXPECT_LT(error.worstBlock, 12.0);
  }
}

}  // namespace
}  // namespace ov
