// The input's and the capture's own X connections dropped by the server under a running process
// (XKillClient on a resource of that connection, as `xkill -id` does): only that part stops,
// with a logged reason, while the process and the other connections live on. Runs under
// tests/support/with-xvfb.sh. The X server itself going away still ends the process; the
// secondary-loss tests show that for every secondary connection alike.

#include <gtest/gtest.h>
#include <unistd.h>

// After gtest: Xlib defines macros such as None.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "no_skips.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_display_loss.h"
#include "platform/x11/x11_input.h"
#include "platform/x11/x11_own_windows.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

constexpr int kEndStatus = 3;

[[noreturn]] void endWith(std::string_view why) {
  std::fprintf(stderr, "the process ends: %.*s\n", static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  std::_Exit(kEndStatus);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The probes below ask for IDs that mostly do not exist; those errors are expected.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

// The X clients that hold a resource at the start of their ID range: Xlib creates each
// connection's default graphics context first, and QueryFont answers for a graphics context.
// Told apart before and after a connection opens, this finds the connection's ID range without
// any extension. Xlib.h names the range's base and mask private3 and private4.
std::set<XID> clientsWithDefaultGc(Display* test) {
  const XID mask = reinterpret_cast<_XPrivDisplay>(test)->private4;
  const XID step = mask + 1;
  std::set<XID> bases;
  for (XID base = step; base != 0 && base < 0x20000000u; base += step) {
    if (XFontStruct* font = XQueryFont(test, base)) {
      XFreeFontInfo(nullptr, font, 1);
      bases.insert(base);
    }
  }
  return bases;
}

// The ID range of the one client that connected between two probes.
XID newClient(const std::set<XID>& before, const std::set<XID>& after) {
  XID found = 0;
  for (XID base : after)
    if (!before.count(base)) {
      if (found) return 0;  // more than one: not ours alone
      found = base;
    }
  return found;
}

class OwnConnectionLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) OV_SKIP_OR_FAIL("no DISPLAY");
    XInitThreads();
    XSetErrorHandler(ignoreErrors);
    // A loss taken for the server's own would end this process here.
    static bool watching = false;
    if (!watching)
      watchForDisplayLoss(
          {endWith, [](std::function<void()> step) { std::thread(step).detach(); }});
    watching = true;
    logPath_ = "/tmp/ov-xconn-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    ASSERT_FALSE(processLog().open(logPath_));
    test_ = XOpenDisplay(nullptr);
    ASSERT_NE(test_, nullptr);
  }
  void TearDown() override {
    if (test_) XCloseDisplay(test_);
    processLog().close();
    if (!logPath_.empty()) std::remove(logPath_.c_str());
  }

  std::string log() const { return readFile(logPath_); }

  // Drops the client whose ID range starts at `base`, as `xkill -id` does.
  void kill(XID base) {
    XKillClient(test_, base);
    XSync(test_, False);
  }

  PixelPoint pointer() {
    Window root = None, child = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(test_, DefaultRootWindow(test_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  std::string logPath_;
  Display* test_ = nullptr;
};

TEST_F(OwnConnectionLoss, KillingTheInputsClientStopsOnlyTheInput) {
  const std::set<XID> before = clientsWithDefaultGc(test_);
  auto victim = X11InputInjector::open();
  ASSERT_TRUE(victim) << victim.error().message();
  const XID victimBase = newClient(before, clientsWithDefaultGc(test_));
  ASSERT_NE(victimBase, 0u);
  auto survivor = X11InputInjector::open();
  ASSERT_TRUE(survivor) << survivor.error().message();

  const Monitor screen{};
  (*victim)->moveTo(screen, {10, 20});
  ASSERT_EQ((*victim)->pointerPosition(), (PixelPoint{10, 20}));
  (*victim)->key(0x41, true, false);  // 'A' held down when the connection goes
  kill(victimBase);

  // The next injection meets the loss, logs it and closes the connection.
  (*victim)->moveTo(screen, {30, 40});
  ASSERT_TRUE(waitFor([&] {
    return log().find("only the input's connection ended") != std::string::npos;
  })) << log();
  const std::string text = log();
  EXPECT_NE(text.find("input stopped: the connection to X display "), std::string::npos) << text;
  EXPECT_NE(text.find("was closed by the server"), std::string::npos) << text;
  EXPECT_EQ(text.find("input stopped:"), text.rfind("input stopped:")) << "logged once\n" << text;

  // Every later call returns at once and injects nothing.
  (*victim)->button(MouseButton::kLeft, true);
  (*victim)->wheelVertical(3);
  (*victim)->key(0x41, false, false);
  (*victim)->typeText(U"gone");
  (*victim)->moveTo(screen, {50, 60});
  EXPECT_EQ((*victim)->pointerPosition(), std::nullopt);
  EXPECT_EQ(text.find("input stopped:"), log().rfind("input stopped:")) << log();

  // The other connections work on: ours, the second injector's and a new one.
  (*survivor)->moveTo(screen, {70, 80});
  EXPECT_EQ((*survivor)->pointerPosition(), (PixelPoint{70, 80}));
  EXPECT_EQ(pointer(), (PixelPoint{70, 80}));
  auto fresh = X11InputInjector::open();
  ASSERT_TRUE(fresh) << fresh.error().message();
  (*fresh)->moveTo(screen, {90, 100});
  EXPECT_EQ(pointer(), (PixelPoint{90, 100}));

  // Closing and ending the stopped injector is clean.
  (*victim)->Close();
  victim->reset();
  survivor->reset();
}

// Without its connection the own-window check cannot tell our windows from others: every one
// counts as ours, so the technician's input reaches none.
TEST_F(OwnConnectionLoss, KillingTheOwnWindowChecksClientRefusesEveryWindow) {
  const std::set<XID> before = clientsWithDefaultGc(test_);
  auto victim = X11OwnWindows::open();
  ASSERT_TRUE(victim) << victim.error().message();
  const XID victimBase = newClient(before, clientsWithDefaultGc(test_));
  ASSERT_NE(victimBase, 0u);
  auto survivor = X11OwnWindows::open();
  ASSERT_TRUE(survivor) << survivor.error().message();
  // The bare root of the test server: no window of ours anywhere.
  ASSERT_FALSE((*victim)->windowAtIsOurs({5, 5}));
  kill(victimBase);

  EXPECT_TRUE((*victim)->windowAtIsOurs({5, 5}));
  ASSERT_TRUE(waitFor([&] {
    return log().find("only the own-window check's connection ended") != std::string::npos;
  })) << log();
  EXPECT_NE(log().find("own-window check stopped: the connection to X display "), std::string::npos)
      << log();
  EXPECT_TRUE((*victim)->moveTargetIsOurs({5, 5}));
  EXPECT_TRUE((*victim)->activeWindowIsOurs());
  EXPECT_TRUE((*victim)->windowAtIsOurs({6, 6}));
  const std::string text = log();
  EXPECT_EQ(text.find("own-window check stopped:"), text.rfind("own-window check stopped:"))
      << text;

  EXPECT_FALSE((*survivor)->windowAtIsOurs({5, 5}));
  EXPECT_FALSE((*survivor)->moveTargetIsOurs({5, 5}));
  victim->reset();
}

// What the desktop's openings were told of a loss.
struct LostReports {
  std::mutex mu;  // guards whys
  std::vector<std::string> whys;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& why) {
      std::lock_guard lock(mu);
      whys.push_back(why);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return whys;
  }
};

TEST_F(OwnConnectionLoss, KillingAGrabbersClientEndsTheOpeningWithTheReason) {
  auto desktop = X11Desktop::open();
  ASSERT_TRUE(desktop) << desktop.error().message();
  LostReports reports;
  DesktopRequest request;
  request.lost = reports.sink();
  auto grant = (*desktop)->open(std::move(request));
  ASSERT_TRUE(grant) << grant.error().message();
  const Monitor screen = (*desktop)->screenBounds();

  // A grabber connects on its first grab.
  const std::set<XID> before = clientsWithDefaultGc(test_);
  std::unique_ptr<Capturer> victim = (*desktop)->newCapturer();
  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(victim->grab(screen, frame));
  const XID victimBase = newClient(before, clientsWithDefaultGc(test_));
  ASSERT_NE(victimBase, 0u);
  std::unique_ptr<Capturer> survivor = (*desktop)->newCapturer();
  ASSERT_FALSE(survivor->grab(screen, frame));
  kill(victimBase);

  // The next grab meets the loss: a logged reason, the opening's `lost`, and an error.
  Error grabbed = victim->grab(screen, frame);
  ASSERT_TRUE(grabbed);
  EXPECT_NE(grabbed.message().find("the screen capture stopped: "), std::string::npos)
      << grabbed.message();
  ASSERT_TRUE(waitFor([&] {
    return log().find("only the capture's connection ended") != std::string::npos;
  })) << log();
  const std::string text = log();
  EXPECT_NE(text.find("screen capture stopped: the connection to X display "), std::string::npos)
      << text;
  EXPECT_NE(text.find("was closed by the server"), std::string::npos) << text;
  std::vector<std::string> lost = reports.taken();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("was closed by the server"), std::string::npos) << lost[0];

  // Later calls fail at once, without connecting again or reporting again.
  EXPECT_TRUE(victim->grab(screen, frame));
  EXPECT_TRUE(victim->grabRows(screen, 0, 10, frame));
  EXPECT_FALSE(victim->grabOwn(screen, 0, 10));
  EXPECT_FALSE(victim->changes(screen).known);
  victim->waitForChange(std::chrono::milliseconds(0));
  EXPECT_EQ(reports.taken().size(), 1u);
  EXPECT_EQ(text.find("screen capture stopped:"), log().rfind("screen capture stopped:")) << log();

  // The other connections work on: the desktop's, the second grabber's and a new one's.
  EXPECT_FALSE((*desktop)->monitors().empty());
  EXPECT_FALSE(survivor->grab(screen, frame));
  std::unique_ptr<Capturer> fresh = (*desktop)->newCapturer();
  EXPECT_FALSE(fresh->grab(screen, frame));
  EXPECT_NE(pointer().x, -1);

  (*desktop)->close(*grant);
  victim.reset();
  EXPECT_EQ(reports.taken().size(), 1u);
}

// Once the opening is closed its `lost` never runs, also when a grabber breaks afterwards.
TEST_F(OwnConnectionLoss, AGrabbersLossAfterTheOpeningClosedIsNotReported) {
  auto desktop = X11Desktop::open();
  ASSERT_TRUE(desktop) << desktop.error().message();
  LostReports reports;
  DesktopRequest request;
  request.lost = reports.sink();
  auto grant = (*desktop)->open(std::move(request));
  ASSERT_TRUE(grant) << grant.error().message();
  const Monitor screen = (*desktop)->screenBounds();
  const std::set<XID> before = clientsWithDefaultGc(test_);
  std::unique_ptr<Capturer> victim = (*desktop)->newCapturer();
  std::vector<std::uint8_t> frame;
  ASSERT_FALSE(victim->grab(screen, frame));
  const XID victimBase = newClient(before, clientsWithDefaultGc(test_));
  ASSERT_NE(victimBase, 0u);

  (*desktop)->close(*grant);
  kill(victimBase);
  EXPECT_TRUE(victim->grab(screen, frame));
  EXPECT_NE(log().find("screen capture stopped: "), std::string::npos) << log();
  EXPECT_TRUE(reports.taken().empty());
}

}  // namespace
}  // namespace ov
