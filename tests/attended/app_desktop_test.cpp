// The attended window over the real session factory and the in-memory desktop: what the person
// at the screen sees when the desktop grants the picture only, and when it stops the sharing.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "attended/app.h"
#include "attended/records.h"
#include "attended/texts.h"
#include "fake_hub.h"
#include "host/session_factory.h"
#include "manual_time.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_peer.h"
#include "platform/fake/fake_ui.h"

namespace ov {
namespace {

using namespace std::chrono;
using testing::eventually;
using testing::FakeDialer;
using testing::FakeHub;
using testing::ManualTime;

// Spelled out here and not taken from the program's texts, so a change of wording there fails the
// tests.
constexpr std::string_view kViewOnly = "The technician can see your screen but not control it.";
constexpr std::string_view kSharingStopped =
    "Screen sharing was stopped on this computer. Get a new code to continue.";

// Runs the real App and session factory over fake window, hub, peers, desktop and input. Each test
// sets the desktop's grant if it needs one, calls allow() to reach a running session, and then
// checks the window.
class AppDesktopTest : public ::testing::Test {
 protected:
  AppDesktopTest() {
    AppOptions options;
    options.heartbeatInterval = 20ms;
    options.countdownInterval = 10ms;
    options.heartbeatTimeout = 200ms;
    options.closeTimer = 300ms;
    // serverTime reads this same clock, so the expiry times in the scripted replies lie ahead of
    // the app's own time however long a test takes.
    options.time = &clock;
    app = std::make_unique<App>(ui, dialer.fn(), sessionFactory({&peers, &desktop, &injector}),
                                options);
    App* a = app.get();
    // The window's callbacks hold a plain pointer to the app, so they must not fire after it is
    // reset.
    ui.callbacks.onStart = [a] { a->Start(); };
    ui.callbacks.onCodeRequested = [a] { a->Start(); };
    ui.callbacks.onAllow = [a] { a->Approve(); };
    ui.callbacks.onDecline = [a] { a->Decline(); };
    ui.callbacks.onEnd = [a] { a->End(); };
    ui.callbacks.onClose = [a] { a->Close(); };
  }
  ~AppDesktopTest() override { app.reset(); }

  // The quotes are part of the result, so callers splice it into JSON as a complete string value.
  std::string serverTime(Duration ahead) {
    return "\"" + formatRfc3339(clock.wallNow() + duration_cast<system_clock::duration>(ahead)) +
           "\"";
  }

  // A code, a request and the person's Allow: the session starts on the desktop.
  void allow() {
    // The replies are scripted before the hub is handed to the dialer, since the app may call it
    // as soon as it has connected.
    hub = std::make_shared<FakeHub>();
    hub->replyJson("CreateVelloq", R"({"code":"123456789","expiresAt":)" + serverTime(5min) +
                                       R"(,"protocolVersion":2})");
    hub->replyJson("VelloqHeartbeat", "true");
    hub->replyJson("VelloqTurnConfig", R"({"iceServers":[],"iceTransportPolicy":"all"})");
    hub->replyJson("ApproveVelloqV2", R"("tech-conn-1")");
    dialer.push(hub);
    app->Start();
    ASSERT_TRUE(ui.sync());
    ASSERT_TRUE(hub->fire("VelloqRequested",
                          {R"({"requestId":"req-1","technicianEmail":"tech@example.com",)"
                           R"("expiresAt":)" +
                           serverTime(45s) + "}"}));
    ASSERT_TRUE(ui.sync());
    ASSERT_TRUE(ui.click(Control::kBtnAllow));
    // Waits for both the opened desktop and the created peer, so a test can act on the running
    // session straight after allow().
    ASSERT_TRUE(eventually([&] { return desktop.opens() == 1 && peers.last() != nullptr; }));
  }

  // The app is declared last because it uses the members above, which have to outlive it.
  FakeUI ui;
  ManualTime clock;
  FakeDialer dialer;
  fake::FakePeerFactory peers;
  FakeDesktop desktop{1280, 1024};
  FakeInputInjector injector;
  std::shared_ptr<FakeHub> hub;
  std::unique_ptr<App> app;
};

TEST_F(AppDesktopTest, AViewOnlyGrantIsShownInTheWindow) {
  // Set before allow(), because the desktop is opened in there.
  desktop.setGrant(DesktopGrant{false, false, false, 0});
  allow();
  // The notice may reach the window some time after the desktop opened, so the text is polled,
  // with a sync before each look.
  EXPECT_TRUE(eventually([&] {
    ui.sync();
    return ui.text(Control::kRequest) == kViewOnly;
  }));
  EXPECT_EQ(ui.text(Control::kCode), attended::kSharing);
}

// Sets no grant and so relies on the fake desktop's default. It is the counterpart to the
// view-only test: the same sharing text, but an empty request field.
TEST_F(AppDesktopTest, AGrantWithControlShowsNoNotice) {
  allow();
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.text(Control::kRequest), "");
  EXPECT_EQ(ui.text(Control::kCode), attended::kSharing);
}

TEST_F(AppDesktopTest, TheDesktopStoppingTheSharingEndsTheSessionAndTheWindowGoesIdle) {
  // The view-only grant puts a notice in the window first; without it, the later check that the
  // notice is gone would prove nothing.
  desktop.setGrant(DesktopGrant{false, false, false, 0});
  allow();
  // The status checked below is the fixed text alone, so this reason must not show up in it.
  ASSERT_TRUE(desktop.lose("the desktop portal closed the session"));
  EXPECT_TRUE(eventually([&] {
    ui.sync();
    return ui.text(Control::kStatus) == kSharingStopped && ui.enabled(Control::kBtnStart);
  }));
  EXPECT_EQ(ui.text(Control::kRequest), "");  // the view-only notice is gone with the session
  EXPECT_FALSE(ui.enabled(Control::kBtnEnd));
  // Exactly one close is expected, even though the desktop itself ended the sharing.
  EXPECT_TRUE(eventually([&] { return desktop.closes() == 1 && !desktop.isOpen(); }));
  // Kept in a variable so that begin and end belong to the same container. The server must be told
  // of the ending even when the desktop caused it.
  auto m = hub->methods();
  EXPECT_NE(std::find(m.begin(), m.end(), "EndVelloq"), m.end());
}

}  // namespace
}  // namespace ov
