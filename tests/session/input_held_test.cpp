// The keys and buttons held for the technician: what is recorded, what ReleaseAll and End let
// go of, and that nothing passes after End.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_input.h"
#include "session/held_input.h"

namespace ov {
namespace {

using Events = std::vector<std::string>;

// Takes its argument by value, so the caller's list keeps its order. Sorting both sides of a
// comparison checks which events occurred and how many, but not their order.
Events sorted(Events e) {
  std::sort(e.begin(), e.end());
  return e;
}

TEST(HeldInput, RightAltIsReleasedAsExtendedOnClose) {
  FakeInputInjector injector;
  HeldInput keys(injector);
  keys.Key(0xA5, true, true);  // VK_RMENU
  EXPECT_EQ(keys.down(), (std::set<std::uint16_t>{0xA5}));
  // ext returns an optional, so this holds just when an entry exists and its flag is true; a
  // missing entry would compare unequal.
  EXPECT_EQ(keys.ext(0xA5), true);
  keys.ReleaseAll();
  EXPECT_EQ(injector.events(), (Events{"key 0xa5 down ext", "key 0xa5 up ext"}));
  EXPECT_TRUE(keys.down().empty());
  // Once released there is nothing left to release.
  keys.ReleaseAll();
  EXPECT_EQ(injector.events().size(), 2u);
}

TEST(HeldInput, TracksPressesReleasesAndTheLastExtendedFlag) {
  FakeInputInjector injector;
  HeldInput keys(injector);
  EXPECT_EQ(keys.ext(0x11), std::nullopt);  // nothing made before the first press

  keys.Key(0x11, true, false);  // left Ctrl
  keys.Key(0x11, true, true);   // now as right Ctrl: the flag is overwritten
  keys.Key(0x41, true, false);
  keys.Key(0x41, false, false);
  EXPECT_EQ(keys.down(), (std::set<std::uint16_t>{0x11}));
  EXPECT_EQ(keys.ext(0x41), false);  // entries stay after the release
  EXPECT_EQ(keys.ext(0x11), true);

  // Drops the four events so far, so that the next comparison sees what ReleaseAll alone sends.
  injector.clear();
  keys.ReleaseAll();
  EXPECT_EQ(injector.events(), (Events{"key 0x11 up ext"}));
  EXPECT_EQ(keys.ext(0x11), true);
}

TEST(HeldInput, CodesOutsideTheRangeReachNothing) {
  FakeInputInjector injector;
  HeldInput keys(injector);
  // The accepted codes are 1 to 254: 0 and 255 sit directly beside that range, while 256 and
  // 0xFFFF do not fit in a byte.
  for (std::uint16_t vk : {0, 255, 256, 0xFFFF}) {
    keys.Key(vk, true, false);
    keys.Key(vk, false, true);
  }
  keys.ReleaseAll();
  EXPECT_TRUE(injector.events().empty());
  EXPECT_TRUE(keys.down().empty());
  keys.Key(1, true, false);
  keys.Key(254, true, false);
  keys.ReleaseAll();
  EXPECT_EQ(sorted(injector.events()),
            sorted({"key 0x01 down", "key 0xfe down", "key 0x01 up", "key 0xfe up"}));
}

TEST(HeldInput, ReleaseAllFromAnotherThreadLeavesNothingHeld) {
  FakeInputInjector injector;
  HeldInput keys(injector);
  // The typist presses 26 codes in each of 200 rounds and releases none, so every "up" in the list
  // comes from ReleaseAll.
  std::thread typist([&] {
    for (int round = 0; round < 200; ++round) {
      for (std::uint16_t vk = 0x41; vk <= 0x5A; ++vk)
        keys.Key(vk, true, vk % 2 == 0);
    }
  });
  for (int i = 0; i < 50; ++i)
    keys.ReleaseAll();
  // Joining first matters: a press recorded after the final ReleaseAll would stay held and fail
  // the check below.
  typist.join();
  keys.ReleaseAll();
  EXPECT_TRUE(keys.down().empty());
  // Every press that was recorded was followed by a release of that key at some point.
  Events events = injector.events();
  for (std::uint16_t vk = 0x41; vk <= 0x5A; ++vk) {
    char down[32], up[32];
    std::snprintf(down, sizeof down, "key 0x%02x down", vk);
    std::snprintf(up, sizeof up, "key 0x%02x up", vk);
    // Searching from the back finds the latest event of its kind, and the distance from rbegin is
    // smaller the later it happened. With lastUp at 3 and lastDown at 40, the release came last.
    // Even codes were pressed with the extended flag, hence the suffix.
    auto lastDown =
        std::find(events.rbegin(), events.rend(), std::string(down) + (vk % 2 == 0 ? " ext" : ""));
    auto lastUp =
        std::find(events.rbegin(), events.rend(), std::string(up) + (vk % 2 == 0 ? " ext" : ""));
    ASSERT_NE(lastUp, events.rend()) << vk;
    EXPECT_LT(lastUp - events.rbegin(), lastDown - events.rbegin()) << vk;
  }
}

TEST(HeldInput, ButtonsAreTrackedAndReleasedBeforeKeys) {
  FakeInputInjector injector;
  HeldInput held(injector);
  held.Key(0x10, true, false);
  held.Button(MouseButton::kLeft, true, PixelPoint{10, 20});
  held.Button(MouseButton::kRight, true);
  held.Button(MouseButton::kRight, false);
  EXPECT_EQ(held.buttons(), (std::set<MouseButton>{MouseButton::kLeft}));
  injector.clear();
  held.ReleaseAll();
  // The key went down first, yet the button comes up first: the release order goes by kind, not by
  // press time.
  EXPECT_EQ(injector.events(), (Events{"button left up", "key 0x10 up"}));
  EXPECT_TRUE(held.buttons().empty());
}

TEST(HeldInput, AfterEndNothingIsInjected) {
  FakeInputInjector injector;
  HeldInput held(injector);
  held.Key(0x25, true, true);
  held.Button(MouseButton::kMiddle, true);
  held.End();
  EXPECT_TRUE(held.ended());
  Events atEnd = injector.events();
  // The list holds two presses and two releases, so its last two events are End's own work.
  EXPECT_EQ(Events(atEnd.end() - 2, atEnd.end()), (Events{"button middle up", "key 0x25 up ext"}));
  held.Key(0x10, true, false);
  held.Key(0x25, false, true);
  held.Button(MouseButton::kLeft, true, PixelPoint{1, 1});
  held.Button(MouseButton::kLeft, false);
  held.Move({5, 5});
  held.Wheel(3, -1);
  held.Text(U"late");
  held.ReleaseAll();
  held.End();
  EXPECT_EQ(injector.events(), atEnd);
  EXPECT_TRUE(held.down().empty());
  EXPECT_TRUE(held.buttons().empty());
}

TEST(HeldInput, PressesRacingEndNeverLandAfterIt) {
  for (int round = 0; round < 50; ++round) {
    FakeInputInjector injector;
    HeldInput held(injector);
    std::atomic<bool> go{true};
    std::thread presser([&] {
      for (int i = 0; go.load(); ++i) {
        held.Key(static_cast<std::uint16_t>(0x41 + i % 26), true, false);
        held.Button(i % 2 ? MouseButton::kLeft : MouseButton::kRight, true);
      }
    });
    // Each pass of the presser sends two events, so four mean that it is well into its loop and
    // End meets it in mid-stream.
    while (injector.events().size() < 4)
      std::this_thread::yield();
    held.End();
    // Taken while the presser still runs, so a press that slips through after End makes the later
    // list differ from this one.
    Events atEnd = injector.events();
    go = false;
    presser.join();
    EXPECT_EQ(injector.events(), atEnd) << "round " << round;
    EXPECT_TRUE(held.down().empty());
    EXPECT_TRUE(held.buttons().empty());
  }
}

}  // namespace
}  // namespace ov
