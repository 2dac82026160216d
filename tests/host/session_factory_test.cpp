// The real session as the one factory makes it for either mode, over the in-memory engine,
// desktop and injector: what the ending guarantees to the owner and to the user's desktop.

#include "host/session_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_hub.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_peer.h"
#include "session/protocol.h"

namespace ov {
namespace {

using testing::eventually;
using testing::FakeHub;

class CountingOwner final : public SessionOwner {
 public:
  bool sessionAdmitted(const RemoteSession&) override {
    ++calls;
    return true;
  }
  void sessionEnded(const RemoteSession&, std::string_view reason) override {
    ++calls;
    ++ended;
    std::lock_guard lock(mu);
    reasons.emplace_back(reason);
  }
  void sessionNotice(std::string_view text) override {
    ++calls;
    std::lock_guard lock(mu);
    notices.emplace_back(text);
  }

  std::atomic<int> calls{0};
  std::atomic<int> ended{0};
  std::mutex mu;  // guards reasons and notices
  std::vector<std::string> reasons;
  std::vector<std::string> notices;
};

const std::string kShiftDown =
    wrapJson(11, R"({"VirtualKey":16,"IsDown":true,"IsExtended":false})");
const std::string kButtonDown =
    wrapJson(9, R"({"Button":0,"IsDown":true,"NormalizedX":0.5,"NormalizedY":0.5})");

struct FactoryRig {
  std::shared_ptr<CountingOwner> ownerHeld = std::make_shared<CountingOwner>();
  CountingOwner& owner = *ownerHeld;
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  fake::FakePeerFactory peers;
  FakeDesktop desktop{1280, 1024};
  FakeInputInjector injector;
  std::shared_ptr<FakeOwnWindows> own = std::make_shared<FakeOwnWindows>();
  std::shared_ptr<RemoteSession> session;
  std::shared_ptr<fake::FakePeerConnection> pc;

  explicit FactoryRig(std::function<void(FakeDesktop&)> arrange = {}) {
    if (arrange) arrange(desktop);
    hub->replyJson("VelloqTurnConfig", R"({"iceServers":[],"iceTransportPolicy":"all"})");
    session = sessionFactory({&peers, &desktop, &injector, nullptr, nullptr, own})(
        NewSessionArgs{ownerHeld, hub, 3, "tech-1", false, false, nullptr});
    EXPECT_FALSE(session->Start());
    pc = peers.last();
    for (auto label : kChannelLabels)
      pc->channel(label)->open();
  }
  ~FactoryRig() {
    if (session) session->Close();
  }
  void input(const std::string& message) { pc->channel("input")->stream()->deliver(message); }
  bool injected(const std::string& event) {
    return eventually([&] {
      auto e = injector.events();
      return std::find(e.begin(), e.end(), event) != e.end();
    });
  }
};

// What is still held after `events`: each key or button whose last event was a press.
std::vector<std::string> stillDown(const std::vector<std::string>& events) {
  std::map<std::string, bool> down;
  for (const auto& e : events) {
    if (e.ends_with(" down")) down[e.substr(0, e.size() - 5)] = true;
    if (e.ends_with(" up")) down[e.substr(0, e.size() - 3)] = false;
  }
  std::vector<std::string> out;
  for (const auto& [what, held] : down) {
    if (held) out.push_back(what);
  }
  return out;
}

TEST(SessionFactory, EndingReleasesHeldKeysAndButtonsLastAndRefusesLaterInput) {
  FactoryRig rig;
  rig.input(kShiftDown);
  rig.input(kButtonDown);
  ASSERT_TRUE(rig.injected("key 0x10 down"));
  ASSERT_TRUE(rig.injected("button left down"));

  rig.session->Close();
  auto events = rig.injector.events();
  ASSERT_GE(events.size(), 2u);
  std::vector<std::string> last(events.end() - 2, events.end());
  EXPECT_EQ(last, (std::vector<std::string>{"button left up", "key 0x10 up"}));
  EXPECT_TRUE(stillDown(events).empty());

  // The viewer goes on pressing: nothing reaches the desktop any more.
  rig.input(kShiftDown);
  rig.input(kButtonDown);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.injector.events(), events);
}

TEST(SessionFactory, TheBackendsOwnWindowsAreKeptOutOfReach) {
  FactoryRig rig;
  rig.own->addOwnWindow(600, 500, 100, 100);  // holds the centre (640, 512)
  rig.input(kButtonDown);
  rig.input(kShiftDown);
  ASSERT_TRUE(rig.injected("key 0x10 down"));
  auto events = rig.injector.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "button left down"), 0);
  EXPECT_GT(rig.own->windowQueries(), 0);
}

TEST(SessionFactory, PressesRacingTheEndingNeverLandAfterIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FactoryRig rig;
    std::atomic<bool> stop{false};
    std::thread viewer([&] {
      for (int i = 0; !stop.load(); ++i) {
        rig.input(i % 2 ? kShiftDown : kButtonDown);
        if (i % 64 == 63) std::this_thread::yield();
      }
    });
    ASSERT_TRUE(rig.injected("key 0x10 down"));
    rig.session->Close();
    const auto atClose = rig.injector.events();
    std::this_thread::sleep_for(20ms);
    stop = true;
    viewer.join();
    EXPECT_EQ(rig.injector.events(), atClose);
    EXPECT_TRUE(stillDown(atClose).empty());
  }
}

TEST(SessionFactory, NoOwnerCallAfterCloseNorAfterTheOwnerIsGone) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FactoryRig rig;
    // The connection fails: the ending is told on a task of its own, which may run late.
    rig.pc->changeState(PeerState::kFailed);
    if (round % 2 == 0) {
      rig.session->Close();
      const int calls = rig.owner.calls.load();
      rig.session.reset();
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(rig.owner.calls.load(), calls);
    } else {
      // The owner goes without closing: the session must not call it.
      std::weak_ptr<RemoteSession> left = rig.session;
      rig.session.reset();
      rig.ownerHeld.reset();
      rig.pc->changeState(PeerState::kClosed);
      std::this_thread::sleep_for(5ms);
      if (auto session = left.lock()) session->Close();
    }
  }
}

TEST(SessionFactory, TheSessionOpensTheDesktopAndClosesItAtItsEnd) {
  FactoryRig rig([](FakeDesktop& d) {
    d.setMonitors({Monitor{0, 0, 1280, 1024, "Display 1", true, "node 7"}});
  });
  EXPECT_EQ(rig.desktop.opens(), 1);
  EXPECT_TRUE(rig.desktop.isOpen());
  // The pointer names the display it moves on.
  rig.input(wrapJson(8, R"({"NormalizedX":0.5,"NormalizedY":0.5})"));
  ASSERT_TRUE(rig.injected("move 640 512"));
  EXPECT_EQ(rig.injector.lastMoveDisplay().key, "node 7");
  rig.session->Close();
  EXPECT_EQ(rig.desktop.closes(), 1);
  EXPECT_FALSE(rig.desktop.isOpen());
  EXPECT_FALSE(rig.desktop.lose("after the end")) << "nothing is open to lose";
}

TEST(SessionFactory, ADesktopThatStopsSharingEndsTheSessionWithItsReason) {
  FactoryRig rig;
  ASSERT_TRUE(rig.desktop.lose("the desktop portal closed the session"));
  ASSERT_TRUE(eventually([&] { return rig.owner.ended.load() == 1; }));
  {
    std::lock_guard lock(rig.owner.mu);
    EXPECT_EQ(rig.owner.reasons,
              (std::vector<std::string>{
                  "Screen sharing was stopped on this computer. Get a new code to continue."}));
  }
  rig.session->Close();
  EXPECT_EQ(rig.desktop.closes(), 1);
}

TEST(SessionFactory, AViewOnlyGrantSaysSoAndInjectsNothing) {
  FactoryRig rig([](FakeDesktop& d) { d.setGrant(DesktopGrant{false, false, false, 0}); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig.owner.mu);
    return !rig.owner.notices.empty();
  }));
  {
    std::lock_guard lock(rig.owner.mu);
    EXPECT_EQ(rig.owner.notices,
              (std::vector<std::string>{"The technician can see your screen but not control it."}));
  }
  rig.input(kShiftDown);
  rig.input(kButtonDown);
  rig.input(wrapJson(8, R"({"NormalizedX":0.25,"NormalizedY":0.25})"));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.injector.events().empty());
  // The screen still streams: the display list went out on "ack".
  auto ack = rig.pc->channel("ack")->stream()->written();
  EXPECT_FALSE(ack.empty());
}

TEST(SessionFactory, AGrantWithControlGivesNoNotice) {
  FactoryRig rig;
  rig.input(kShiftDown);
  ASSERT_TRUE(rig.injected("key 0x10 down"));
  std::lock_guard lock(rig.owner.mu);
  EXPECT_TRUE(rig.owner.notices.empty());
}

TEST(SessionFactory, ARefusedDesktopFailsTheStart) {
  auto owner = std::make_shared<CountingOwner>();
  auto hub = std::make_shared<FakeHub>();
  hub->replyJson("VelloqTurnConfig", R"({"iceServers":[],"iceTransportPolicy":"all"})");
  fake::FakePeerFactory peers;
  FakeDesktop desktop{640, 480};
  desktop.setOpenError(Error("starting the portal session cancelled by the user"));
  FakeInputInjector injector;
  auto session = sessionFactory({&peers, &desktop, &injector})(
      NewSessionArgs{owner, hub, 3, "tech-1", false, false, nullptr});
  EXPECT_EQ(desktop.opens(), 0) << "nothing is asked before the start";
  Error e = session->Start();
  EXPECT_EQ(e.message(), "starting the portal session cancelled by the user");
  EXPECT_EQ(peers.last(), nullptr);
  EXPECT_EQ(desktop.listings(), 0) << "no display was asked for";
  session->Close();
  EXPECT_EQ(desktop.closes(), 0);
}

}  // namespace
}  // namespace ov
