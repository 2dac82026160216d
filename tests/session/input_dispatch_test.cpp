// The "input" channel's dispatch against a recording injector and a screen stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fake/fake_input.h"
#include "platform/pointer_crossings.h"
#include "session/input.h"

namespace ov {
namespace {

using Events = std::vector<std::string>;

// Moves are mapped onto bounds, which a test may change, and select and ack requests are recorded
// in order. The other requests leave no trace in calls.
class FakeScreen : public ScreenService {
 public:
  void Start() override {}
  void Stop() override {}
  void SendMonitorList() override {}
  void Select(int index) override { calls.push_back("select " + std::to_string(index)); }
  void Repair() override {}
  void Ack(std::int32_t sequence) override { calls.push_back("ack " + std::to_string(sequence)); }
  Monitor ActiveBounds() const override { return bounds; }

  Monitor bounds{0, 0, 1920, 1080, "primary", true};
  std::vector<std::string> calls;
};

Envelope env(std::int64_t type, std::string payload) {
  return {type, std::move(payload)};
}

// Members are built in declaration order and destroyed in reverse, so injector, own, screen and
// keys must stay above dispatch, which is built from them. Each test gets a fresh fixture, so no
// held key carries over.
class InputDispatchTest : public ::testing::Test {
 protected:
  FakeInputInjector injector;
  std::shared_ptr<FakeOwnWindows> own = std::make_shared<FakeOwnWindows>();
  FakeScreen screen;
  HeldInput keys{injector};
  InputDispatch dispatch{injector, own, &screen, keys};
};

// Both lists are compared whole and in order. An empty one therefore asserts that nothing
// happened, and a case that leaves out screenCalls asserts that the screen was not asked for
// anything.
struct DispatchCase {
  const char* name;
  std::int64_t type;
  const char* payload;
  Events events;
  std::vector<std::string> screenCalls = {};
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DispatchCase; a failure then shows the case's name.
void PrintTo(const DispatchCase& c, std::ostream* os) {
  *os << c.name;
}

class DispatchTable : public InputDispatchTest,
                      public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTable, InjectsWhatTheMessageAsks) {
  const DispatchCase& c = GetParam();
  dispatch.handle(env(c.type, c.payload));
  EXPECT_EQ(injector.events(), c.events);
  EXPECT_EQ(screen.calls, c.screenCalls);
}

// Positions are scaled by the display size and truncated: 0.9999 * 1080 = 1079.892 gives 1079,
// while 1 is held to the last pixel, 1919. A position outside 0 to 1 drops a move or a press, but
// a release still goes out, without a move, so the button doesn't stay down. Key codes keep their
// low 16 bits: 65701 is 0x100a5 and becomes 0xa5, and 65536 becomes 0, which is refused. Wheel
// steps go out vertical first and are capped, here at -100.
INSTANTIATE_TEST_SUITE_P(
    Messages, DispatchTable,
    ::testing::Values(
        DispatchCase{"MoveCentre", 8, R"({"NormalizedX":0.5,"NormalizedY":0.5})", {"move 960 540"}},
        DispatchCase{
            "MoveTruncates", 8, R"({"NormalizedX":0.0004,"NormalizedY":0.9999})", {"move 0 1079"}},
        DispatchCase{"MoveFarEdgeStaysOnDisplay",
                     8,
                     R"({"NormalizedX":1,"NormalizedY":1})",
                     {"move 1919 1079"}},
        DispatchCase{
            "MoveKeysInAnyCase", 8, R"({"normalizedx":0.25,"NORMALIZEDY":0.5})", {"move 480 540"}},
        DispatchCase{"MoveBeyondRight", 8, R"({"NormalizedX":1.5,"NormalizedY":0.5})", {}},
        DispatchCase{"MoveBeforeTop", 8, R"({"NormalizedX":0.5,"NormalizedY":-0.01})", {}},
        DispatchCase{"MoveHugeNumber", 8, R"({"NormalizedX":1e308,"NormalizedY":0.5})", {}},
        DispatchCase{"MoveNotDecodable", 8, R"({"NormalizedX":"left","NormalizedY":0.5})", {}},
        DispatchCase{"PressLeftMovesFirst",
                     9,
                     R"({"Button":0,"IsDown":true,"NormalizedX":0.5,"NormalizedY":0.5})",
                     {"move 960 540", "button left down"}},
        DispatchCase{"ReleaseRight",
                     9,
                     R"({"Button":1,"IsDown":false,"NormalizedX":0,"NormalizedY":0})",
                     {"move 0 0", "button right up"}},
        DispatchCase{"PressMiddle",
                     9,
                     R"({"Button":2,"IsDown":true,"NormalizedX":0,"NormalizedY":0})",
                     {"move 0 0", "button middle down"}},
        DispatchCase{"UnknownButtonPress",
                     9,
                     R"({"Button":3,"IsDown":true,"NormalizedX":0,"NormalizedY":0})",
                     {}},
        DispatchCase{"UnknownButtonRelease",
                     9,
                     R"({"Button":-1,"IsDown":false,"NormalizedX":0,"NormalizedY":0})",
                     {}},
        DispatchCase{"PressOutOfRangeDropped",
                     9,
                     R"({"Button":0,"IsDown":true,"NormalizedX":2,"NormalizedY":0})",
                     {}},
        DispatchCase{"ReleaseOutOfRangeStillInjected",
                     9,
                     R"({"Button":0,"IsDown":false,"NormalizedX":2,"NormalizedY":0})",
                     {"button left up"}},
        DispatchCase{"WheelUpTwoNotches", 10, R"({"DeltaX":0,"DeltaY":2})", {"wheel vertical 2"}},
        DispatchCase{"WheelVerticalThenHorizontal",
                     10,
                     R"({"DeltaX":-1,"DeltaY":-3,"NormalizedX":9,"NormalizedY":9})",
                     {"wheel vertical -3", "wheel horizontal -1"}},
        DispatchCase{"WheelNothing", 10, R"({"DeltaX":0,"DeltaY":0})", {}},
        DispatchCase{"WheelHugeIsCapped",
                     10,
                     R"({"DeltaX":0,"DeltaY":-9000000000})",
                     {"wheel vertical -100"}},
        DispatchCase{"KeyPress",
                     11,
                     R"({"VirtualKey":65,"IsDown":true,"IsExtended":false})",
                     {"key 0x41 down"}},
        DispatchCase{"KeyLow16Bits",
                     11,
                     R"({"VirtualKey":65701,"IsDown":true,"IsExtended":true})",
                     {"key 0xa5 down ext"}},
        DispatchCase{"KeyZero", 11, R"({"VirtualKey":0,"IsDown":true})", {}},
        DispatchCase{"Key255", 11, R"({"VirtualKey":255,"IsDown":true})", {}},
        DispatchCase{"KeyLow16BitsZero", 11, R"({"VirtualKey":65536,"IsDown":true})", {}},
        DispatchCase{"KeyNegative", 11, R"({"VirtualKey":-1,"IsDown":true})", {}},
        DispatchCase{
            "Text", 48, R"({"Text":"Hello, \u00c4\u03a9\ud83d\ude00"})", {"text Hello, ÄΩ😀"}},
        DispatchCase{"TextEmpty", 48, R"({"Text":""})", {}},
        DispatchCase{"SelectDisplay", 18, R"({"MonitorIndex":2})", {}, {"select 2"}},
        DispatchCase{"FrameAck", 21, R"({"Sequence":7})", {}, {"ack 7"}},
        DispatchCase{"ClipboardCodeIgnored", 12, R"({"Text":"x"})", {}},
        DispatchCase{"PayloadNotAnObject", 8, R"(not json)", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputDispatchTest, MovesOnTheShownDisplay) {
  // A display left of the primary one: root pixels are negative there.
  screen.bounds = {-1280, 0, 1280, 1024, "left", false};
  dispatch.handle(env(8, R"({"NormalizedX":0,"NormalizedY":0})"));
  // The display's origin is added after scaling: -1280 + 0.5 * 1280 = -640, and 0.5 * 1024 = 512.
  dispatch.handle(env(8, R"({"NormalizedX":0.5,"NormalizedY":0.5})"));
  EXPECT_EQ(injector.events(), (Events{"move -1280 0", "move -640 512"}));
}

// The window covers x from 900 to 1099 and y from 500 to 599. A refused press leaves no event at
// all, not even the move that normally comes before the button.
TEST_F(InputDispatchTest, PointerOverOwnWindowIsRefusedButReleaseIsNot) {
  own->addOwnWindow(900, 500, 200, 100);  // holds the centre (960, 540)
  const char* at = R"("NormalizedX":0.5,"NormalizedY":0.5)";
  dispatch.handle(env(8, std::string("{") + at + "}"));
  dispatch.handle(env(9, std::string(R"({"Button":0,"IsDown":true,)") + at + "}"));
  EXPECT_TRUE(injector.events().empty());
  dispatch.handle(env(9, std::string(R"({"Button":0,"IsDown":false,)") + at + "}"));
  // The release happens where the pointer is; it is not moved onto our window.
  EXPECT_EQ(injector.events(), (Events{"button left up"}));
  // Next to the window everything passes.
  injector.clear();
  dispatch.handle(env(8, R"({"NormalizedX":0.1,"NormalizedY":0.5})"));
  EXPECT_EQ(injector.events(), (Events{"move 192 540"}));
}

// Moves take the quick answer, which may lag behind the desktop; presses, the wheel and keys
// ask the exact questions, so a lagging answer only holds back or lets through a move.
TEST_F(InputDispatchTest, OnlyMovesTakeTheQuickAnswer) {
  own->addOwnWindow(900, 500, 200, 100);  // holds the centre (960, 540)
  const std::string centre = R"("NormalizedX":0.5,"NormalizedY":0.5)";
  const std::string aside = R"("NormalizedX":0.1,"NormalizedY":0.5)";  // (192, 540)
  struct Case {
    const char* name;
    // Without a value the fake's quick answer is the true one; a value forces it, right or wrong,
    // and leaves the exact answer alone.
    std::optional<bool> moveAnswer;
    const std::string& at;
    Events events;
  } cases[] = {
      {"true answers, over our window", std::nullopt, centre, {}},
      {"true answers, aside",
       std::nullopt,
       aside,
       {"move 192 540", "move 192 540", "button left down"}},
      {"lagging 'not ours' over our window: the move passes, the press does not",
       false,
       centre,
       {"move 960 540"}},
      {"lagging 'ours' aside: the move is held back, the press lands",
       true,
       aside,
       {"move 192 540", "button left down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    injector.clear();
    own->setMoveAnswer(c.moveAnswer);
    // The counters run on across the cases, so each case compares with the values it started from.
    // A move must add one quick question and no exact one, a press the reverse.
    int exact = own->windowQueries();
    int quick = own->moveQueries();
    dispatch.handle(env(8, "{" + c.at + "}"));
    EXPECT_EQ(own->moveQueries(), quick + 1);
    EXPECT_EQ(own->windowQueries(), exact);
    // An accepted press brings its own move, so the case aside with true answers shows the same
    // move twice, once for each message.
    dispatch.handle(env(9, R"({"Button":0,"IsDown":true,)" + c.at + "}"));
    EXPECT_EQ(own->moveQueries(), quick + 1);
    EXPECT_EQ(own->windowQueries(), exact + 1);
    EXPECT_EQ(injector.events(), c.events);
    // Lifts the button so that the next case doesn't begin with it held. The event this records is
    // cleared at the top of the loop.
    dispatch.handle(env(9, R"({"Button":0,"IsDown":false,)" + c.at + "}"));
  }
}

// Own windows that can only tell whether the pointer is inside them, wherever the question
// points (a Wayland desktop): the answer follows the injector's pointer.
class PointerOwnWindows : public OwnWindows {
 public:
  PointerOwnWindows(FakeInputInjector& injector, PixelPoint topLeft, PixelPoint bottomRight)
      : injector_(injector), topLeft_(topLeft), bottomRight_(bottomRight) {}
  bool windowAtIsOurs(PixelPoint) override {
    std::optional<PixelPoint> p = injector_.pointerPosition();
    return p && p->x >= topLeft_.x && p->y >= topLeft_.y && p->x < bottomRight_.x &&
           p->y < bottomRight_.y;
  }
  bool moveTargetIsOurs(PixelPoint) override { return false; }
  bool activeWindowIsOurs() override { return false; }
  bool followsPointer() const override { return true; }
  void awaitPointer(std::uint64_t) override { ++waits; }
  int waits = 0;

 private:
  FakeInputInjector& injector_;
  const PixelPoint topLeft_, bottomRight_;
};

// A press aimed at our window without a move before it: the pointer goes there first, so the
// answer sees it inside, and the press is refused.
TEST(InputDispatchFollowingThePointer, APressTakesThePointerAlongBeforeTheAnswer) {
  FakeInputInjector injector;
  auto own =
      std::make_shared<PointerOwnWindows>(injector, PixelPoint{900, 500}, PixelPoint{1100, 600});
  FakeScreen screen;
  HeldInput keys(injector);
  InputDispatch dispatch(injector, own, &screen, keys);
  // Starts well outside the window. Asked from here, windowAtIsOurs would say no and the press at
  // the centre would get through.
  injector.setPointer(PixelPoint{10, 10});
  const std::string centre = R"("NormalizedX":0.5,"NormalizedY":0.5)";  // (960, 540)
  dispatch.handle(env(9, R"({"Button":0,"IsDown":true,)" + centre + "}"));
  EXPECT_EQ(injector.events(), (Events{"move 960 540"}));
  EXPECT_EQ(own->waits, 1);
  // Pressed where the pointer already is, nothing waits; away from our window it lands.
  dispatch.handle(env(9, R"({"Button":0,"IsDown":false,)" + centre + "}"));
  dispatch.handle(env(9, R"({"Button":0,"IsDown":true,"NormalizedX":0.1,"NormalizedY":0.5})"));
  // The first move to (192, 540) takes the pointer there for the question, and the second belongs
  // to the accepted press itself.
  EXPECT_EQ(injector.events(), (Events{"move 960 540", "button left up", "move 192 540",
                                       "move 192 540", "button left down"}));
  EXPECT_EQ(own->waits, 2);
  dispatch.handle(env(9, R"({"Button":0,"IsDown":false,"NormalizedX":0.1,"NormalizedY":0.5})"));
  dispatch.handle(env(9, R"({"Button":0,"IsDown":true,"NormalizedX":0.1,"NormalizedY":0.5})"));
  EXPECT_EQ(own->waits, 2);
}

// Own windows as a Wayland desktop has them: they hear the pointer come in and go, and where
// the pointer is comes from the desktop (here the injector). The display server's own idea of
// the pointer (under Xwayland still the last place it had over an X window) is asked nowhere.
// `onMove` is what our windows hear of a press's move, as the compositor delivers it.
class HeardOwnWindows : public OwnWindows {
 public:
  static constexpr std::uintptr_t kOurs = 1;
  bool windowAtIsOurs(PixelPoint) override { return crossings.inside(); }
  bool moveTargetIsOurs(PixelPoint) override { return false; }
  bool activeWindowIsOurs() override { return active && !focusTaken; }
  bool followsPointer() const override { return true; }
  std::uint64_t pointerMark() override { return crossings.heard(); }
  void awaitPointer(std::uint64_t) override {
    ++waits;
    if (onMove) onMove(crossings);
  }
  void pressedElsewhere() override { focusTaken = true; }
  // One of ours hears the focus come in.
  void focusIn() {
    active = true;
    focusTaken = false;
  }

  PointerCrossings crossings;
  std::function<void(PointerCrossings&)> onMove;
  int waits = 0;
  bool active = false;
  bool focusTaken = false;
};

using Heard = std::function<void(PointerCrossings&)>;
const std::string kCentre = R"("NormalizedX":0.5,"NormalizedY":0.5)";  // (960, 540), on ours
const std::string kAside = R"("NormalizedX":0.1,"NormalizedY":0.5)";   // (192, 540)

// The local pointer rested on our window (the person clicked Allow there); what our window heard
// since decides whether the technician's press lands, wherever X last saw the pointer.
TEST(InputDispatchHeardWindows, APressLandsUnlessOurWindowsHeardThePointerInside) {
  using Mode = PointerCrossings::Mode;
  constexpr auto ours = HeardOwnWindows::kOurs;
  const Heard in = [](auto& c) { c.entered(ours, Mode::kNormal); };
  const Heard out = [](auto& c) { c.left(ours, Mode::kNormal, false); };
  const Heard nothing = [](auto&) {};
  struct Case {
    const char* name;
    Heard heard;
    PixelPoint pointer;  // where the desktop says the pointer is before the press
    const std::string& at;
    Heard onMove;
    Events events;
  } cases[] = {
      {"inside ours, pressed there", in, {960, 540}, kCentre, nothing, {}},
      {"inside ours, pressed elsewhere: our window hears the pointer go",
       in,
       {960, 540},
       kAside,
       out,
       {"move 192 540", "move 192 540", "button left down"}},
      {"gone on to a Wayland window, where Xwayland still reports it inside ours",
       [&](auto& c) {
         in(c);
         out(c);
       },
       {300, 300},
       kAside,
       nothing,
       {"move 192 540", "move 192 540", "button left down"}},
      {"a Wayland window over ours took it: our window heard it go",
       [&](auto& c) {
         in(c);
         out(c);
       },
       {960, 540},
       kCentre,
       nothing,
       {"move 960 540", "button left down"}},
      {"into a window inside ours",
       [&](auto& c) {
         in(c);
         c.left(ours, Mode::kNormal, true);
       },
       {960, 540},
       kCentre,
       nothing,
       {}},
      {"a grab took it without moving it",
       [&](auto& c) {
         in(c);
         c.left(ours, Mode::kGrab, false);
       },
       {960, 540},
       kCentre,
       nothing,
       {}},
      {"back after an ungrab",
       [](auto& c) {
         c.left(ours, Mode::kGrab, false);
         c.entered(ours, Mode::kUngrab);
       },
       {960, 540},
       kCentre,
       nothing,
       {}},
      {"our window closed under it",
       [&](auto& c) {
         in(c);
         c.gone(ours);
       },
       {960, 540},
       kCentre,
       nothing,
       {"move 960 540", "button left down"}},
      {"outside, pressed on ours: our window hears it come in",
       nothing,
       {192, 540},
       kCentre,
       in,
       {"move 960 540"}},
      {"never came in",
       nothing,
       {960, 540},
       kCentre,
       nothing,
       {"move 960 540", "button left down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInputInjector injector;
    auto own = std::make_shared<HeardOwnWindows>();
    c.heard(own->crossings);
    own->onMove = c.onMove;
    FakeScreen screen;
    HeldInput held(injector);
    InputDispatch dispatch(injector, own, &screen, held);
    injector.setPointer(c.pointer);
    dispatch.handle(env(9, R"({"Button":0,"IsDown":true,)" + c.at + "}"));
    EXPECT_EQ(injector.events(), c.events);
    // Only a press away from where the pointer is moves it and waits to hear of the move.
    const PixelPoint target = &c.at == &kCentre ? PixelPoint{960, 540} : PixelPoint{192, 540};
    EXPECT_EQ(own->waits, c.pointer == target ? 0 : 1);
  }
}

// Right after an unattended install our window has the focus and nobody is at the screen: the
// technician's press outside our windows takes the focus, and the keys and text after it go to
// the window that took it. A press our windows keep, or none, leaves the focus with ours.
TEST(InputDispatchHeardWindows, APressOutsideOursTakesTheFocusForTheKeysAfterIt) {
  using Mode = PointerCrossings::Mode;
  const Events typed = {"key 0x41 down", "key 0x41 up", "text hi"};
  struct Case {
    const char* name;
    bool pointerOnOurs;                // the local pointer rests on our window
    std::optional<std::string> press;  // the technician's press before typing
    bool focusBackToOurs;              // then the person clicks our window
    Events pressEvents;
    Events keyEvents;  // a key release is never withheld; a refused press lets go of the rest
  } cases[] = {
      {"no press: kept from our window", false, std::nullopt, false, {}, {"key 0x41 up"}},
      {"pressed outside", false, kAside, false, {"move 192 540", "button left down"}, typed},
      {"pressed outside while the local pointer rests on ours",
       true,
       kAside,
       false,
       {"move 192 540", "move 192 540", "button left down"},
       typed},
      {"pressed on ours", true, kCentre, false, {}, {"key 0x41 up"}},
      {"pressed outside, then the person takes the focus back",
       false,
       kAside,
       true,
       {"move 192 540", "button left down"},
       {"button left up", "key 0x41 up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInputInjector injector;
    auto own = std::make_shared<HeardOwnWindows>();
    own->focusIn();
    FakeScreen screen;
    HeldInput held(injector);
    InputDispatch dispatch(injector, own, &screen, held);
    if (c.pointerOnOurs) {
      own->crossings.entered(HeardOwnWindows::kOurs, Mode::kNormal);
      own->onMove = [](PointerCrossings& heard) {
        heard.left(HeardOwnWindows::kOurs, Mode::kNormal, false);
      };
      injector.setPointer(PixelPoint{960, 540});
    } else {
      injector.setPointer(PixelPoint{192, 540});
    }
    dispatch.handle(env(11, R"({"VirtualKey":65,"IsDown":true})"));
    dispatch.handle(env(48, R"({"Text":"hi"})"));
    EXPECT_TRUE(injector.events().empty()) << "typed while ours has the focus";
    if (c.press) dispatch.handle(env(9, R"({"Button":0,"IsDown":true,)" + *c.press + "}"));
    EXPECT_EQ(injector.events(), c.pressEvents);
    if (c.focusBackToOurs) own->focusIn();
    injector.clear();
    dispatch.handle(env(11, R"({"VirtualKey":65,"IsDown":true})"));
    dispatch.handle(env(11, R"({"VirtualKey":65,"IsDown":false})"));
    dispatch.handle(env(48, R"({"Text":"hi"})"));
    EXPECT_EQ(injector.events(), c.keyEvents);
  }
}

// The range check has to look at the normalized values: -1e-9 scaled to 100 pixels would truncate
// to 0 and seem valid. NaN makes every ordered comparison false, so a test for x < 0 or x > 1
// alone would let it pass.
TEST_F(InputDispatchTest, PointerAllowedRefusesInvalidPositions) {
  const Monitor m{0, 0, 100, 100, "", true};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y;
    bool allowed;
  } cases[] = {{0, 0, true},      {1, 1, true},      {0.5, 0.5, true},
               {nan, 0.5, false}, {0.5, nan, false}, {inf, 0.5, false},
               {-inf, 0, false},  {-1e-9, 0, false}, {0, 1.0000001, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch.pointerAllowed(m, c.x, c.y), c.allowed) << c.x << "," << c.y;
  }
  EXPECT_FALSE(dispatch.pointerAllowed({0, 0, 0, 0, "", true}, 0.5, 0.5));
  EXPECT_FALSE(pointOnDisplay(m, nan, nan).has_value());
  // Three of the nine positions are valid. The others, the display without pixels and the direct
  // pointOnDisplay call must not reach the window query.
  EXPECT_EQ(own->windowQueries(), 3);  // only valid positions are looked at
}

// Each of three conditions refuses the wheel by itself: our window under the pointer, a pointer
// position that can't be read, and our window being active while the pointer is elsewhere.
TEST_F(InputDispatchTest, WheelIsRefusedOverOrBehindOwnWindow) {
  own->addOwnWindow(0, 0, 10, 10);
  const std::string wheel = R"({"DeltaX":1,"DeltaY":1})";

  injector.setPointer(PixelPoint{5, 5});  // over our window
  dispatch.handle(env(10, wheel));
  injector.setPointer(std::nullopt);  // position unreadable
  dispatch.handle(env(10, wheel));
  injector.setPointer(PixelPoint{50, 50});
  own->setActiveIsOurs(true);  // our window is in front
  dispatch.handle(env(10, wheel));
  EXPECT_TRUE(injector.events().empty());
  EXPECT_FALSE(dispatch.scrollAllowed());

  own->setActiveIsOurs(false);
  EXPECT_TRUE(dispatch.scrollAllowed());
  dispatch.handle(env(10, wheel));
  EXPECT_EQ(injector.events(), (Events{"wheel vertical 1", "wheel horizontal 1"}));
}

// Two keys go down while another window is active. With our window in front, the press of 65 is
// refused and also releases what is held, so those keys don't stay down.
TEST_F(InputDispatchTest, KeyPressWithOwnWindowInFrontReleasesHeldKeys) {
  dispatch.handle(env(11, R"({"VirtualKey":160,"IsDown":true,"IsExtended":false})"));
  dispatch.handle(env(11, R"({"VirtualKey":165,"IsDown":true,"IsExtended":true})"));
  injector.clear();
  own->setActiveIsOurs(true);

  dispatch.handle(env(11, R"({"VirtualKey":65,"IsDown":true})"));
  Events released = injector.events();
  // Sorting keeps the test independent of the order of the releases. Each one must carry the
  // extended flag its key was pressed with.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Events{"key 0xa0 up", "key 0xa5 up ext"}));  // "A" itself not pressed
  EXPECT_TRUE(keys.down().empty());

  // The matching release still goes through, as do texts once our window is behind again.
  injector.clear();
  // A release passes even with our window in front and with 65 never pressed. The text is dropped
  // and not kept for later, so only the second one shows up.
  dispatch.handle(env(11, R"({"VirtualKey":65,"IsDown":false})"));
  dispatch.handle(env(48, R"({"Text":"kept out"})"));
  EXPECT_EQ(injector.events(), (Events{"key 0x41 up"}));
  own->setActiveIsOurs(false);
  dispatch.handle(env(48, R"({"Text":"typed"})"));
  EXPECT_EQ(injector.events(), (Events{"key 0x41 up", "text typed"}));
}

// Each emoji is one code point but two UTF-16 units and 4 bytes in UTF-8, so 256 of them pass only
// if the limit of 256 counts code points. One x more makes 257.
TEST_F(InputDispatchTest, TextLengthIsCountedInCodePoints) {
  std::string astral256, astral257;
  // The doubled backslash leaves the escapes in the payload, so the JSON parser has to join the
  // surrogate pairs.
  for (int i = 0; i < 256; ++i)
    astral256 += "\\ud83d\\ude00";
  astral257 = astral256 + "x";
  dispatch.handle(env(48, R"({"Text":")" + astral257 + "\"}"));
  EXPECT_TRUE(injector.events().empty());  // a longer text is dropped whole
  dispatch.handle(env(48, R"({"Text":")" + astral256 + "\"}"));
  ASSERT_EQ(injector.events().size(), 1u);
  EXPECT_EQ(injector.events()[0].size(), std::string("text ").size() + 256 * 4);
}

// Bad input becomes U+FFFD and decoding goes on. The truncated sequence gives one replacement for
// each of its two bytes, an encoded lone surrogate one for all three. A high and a low surrogate
// in a row are joined: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The literal after the invalid
// byte is split because b would be read as another hex digit.
TEST(TextCodePoints, DecodesJoinsAndReplaces) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string out;
  } cases[] = {
      {"ascii", "Hi", U"Hi"},
      {"mixed", "\xc3\x84\xce\xa9\xf0\x9f\x98\x80", U"\u00c4\u03a9\U0001F600"},
      {"invalid byte",
       "a\xff"
       "b",
       U"a\uFFFDb"},
      {"truncated sequence", "\xe2\x82", U"\uFFFD\uFFFD"},
      // U+1F600 as two encoded surrogates, as some encoders write it.
      {"surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", U"\U0001F600"},
      {"lone high surrogate", "\xed\xa0\xbdx", U"\uFFFDx"},
      {"lone low surrogate", "\xed\xb8\x80", U"\uFFFD"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(textCodePoints(c.in), c.out) << c.name;
}

TEST_F(InputDispatchTest, NothingHappensWhileNotAdmitted) {
  bool admitted = false;
  // The predicate captures admitted by reference and is asked again for later messages, so
  // flipping the variable opens the same dispatch. Input refused before that is dropped, not
  // queued: just one move is recorded in the end.
  InputDispatch gated(injector, own, &screen, keys, [&] { return admitted; });
  gated.handle(env(8, R"({"NormalizedX":0.5,"NormalizedY":0.5})"));
  gated.handle(env(18, R"({"MonitorIndex":1})"));
  EXPECT_TRUE(injector.events().empty());
  EXPECT_TRUE(screen.calls.empty());
  admitted = true;
  gated.handle(env(8, R"({"NormalizedX":0.5,"NormalizedY":0.5})"));
  EXPECT_EQ(injector.events(), (Events{"move 960 540"}));
}

// Without a screen there are no bounds to scale a position to, so the move and the press are
// dropped, and the ack has no receiver. The release goes out without a move, and a key needs no
// position.
TEST_F(InputDispatchTest, WithoutScreenOnlyReleasesAndKeysPass) {
  InputDispatch bare(injector, own, nullptr, keys);
  bare.handle(env(8, R"({"NormalizedX":0.5,"NormalizedY":0.5})"));
  bare.handle(env(9, R"({"Button":0,"IsDown":true,"NormalizedX":0.5,"NormalizedY":0.5})"));
  bare.handle(env(9, R"({"Button":0,"IsDown":false,"NormalizedX":0.5,"NormalizedY":0.5})"));
  bare.handle(env(21, R"({"Sequence":1})"));
  bare.handle(env(11, R"({"VirtualKey":13,"IsDown":true,"IsExtended":true})"));
  EXPECT_EQ(injector.events(), (Events{"button left up", "key 0x0d down ext"}));
  bare.setScreen(&screen);
  bare.handle(env(8, R"({"NormalizedX":0,"NormalizedY":0})"));
  EXPECT_EQ(injector.events().back(), "move 0 0");
}

// An injector whose every call fails by throwing, as a broken backend might.
class ThrowingInjector : public FakeInputInjector {
 public:
  // Only moveTo is replaced. Key calls still reach the recording base class, which the test below
  // relies on after the failed move.
  void moveTo(const Monitor&, PixelPoint) override { throw std::runtime_error("backend gone"); }
};

TEST(InputDispatchFailure, AFailingBackendIsContained) {
  ThrowingInjector injector;
  FakeScreen screen;
  HeldInput keys(injector);
  InputDispatch dispatch(injector, std::make_shared<FakeOwnWindows>(), &screen, keys);
  EXPECT_NO_THROW(dispatch.handle(env(8, R"({"NormalizedX":0.5,"NormalizedY":0.5})")));
  // The dispatch must stay usable after the exception was caught inside handle: this key, 66 =
  // 0x42, is still injected.
  dispatch.handle(env(11, R"({"VirtualKey":66,"IsDown":true})"));
  EXPECT_EQ(injector.events(), (Events{"key 0x42 down"}));
}

}  // namespace
}  // namespace ov
