// The portal road on a real headless Plasma desktop: run under tests/support/with-kwin.sh, with
// KWin, xdg-desktop-portal and its KDE backend. The backend's dialog is answered by
// tests/support/kde_portal_robot.py (OV_KDE_ROBOT) over the accessibility bus, and a full-screen
// GTK window (OV_PAINT_WINDOW) reports the input that reaches it.
//
// KWin shares screens only while it composites with OpenGL; on a machine without a GPU (no DRM
// device) it composites with QPainter and the backend refuses every screen cast, so these
// sessions take input only.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/portal_session.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

// The robot that answers the backend's dialog; ready once it watches the bus. Its log lines
// can be waited for and looked through.
class KdeRobot {
 public:
  explicit KdeRobot(std::vector<std::string> options) {
    ready_ = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/kde-robot-ready";
    unlink(ready_.c_str());
    std::vector<std::string> argv = {"/usr/bin/python3", std::getenv("OV_KDE_ROBOT"),
                                     "--ready-file", ready_};
    argv.insert(argv.end(), options.begin(), options.end());
    child_ = std::make_unique<Child>(argv, true);
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
      if (std::ifstream(ready_).good()) return;
    ADD_FAILURE() << "the robot did not come up";
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit) {
    return child_->waitForLine(
        [&](const std::string& l) { return l.find(text) != std::string::npos; }, limit);
  }
  // Whether any line read so far holds `text`.
  bool logged(const std::string& text) const {
    for (const std::string& line : child_->lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string log() const {
    std::string all;
    for (const std::string& line : child_->lines())
      all += line + "\n";
    return all;
  }

 private:
  std::string ready_;
  std::unique_ptr<Child> child_;
};

// A session that asks for the keyboard and the pointer and no display.
Result<std::unique_ptr<PortalSession>> openInputSession(bool remember = false,
                                                        std::string token = {},
                                                        bool eisInput = true) {
  PortalOptions options;
  options.eisInput = eisInput;
  options.shareDisplays = false;
  options.remember = remember;
  options.restoreToken = std::move(token);
  options.consentLimit = std::chrono::seconds(40);
  return PortalSession::open(std::move(options));
}

// Runs a gdbus call on the desktop's session bus; true when it succeeded.
bool gdbus(const std::string& arguments) {
  std::string command = "gdbus call --session " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The administrator's pre-authorisation of host programs without an app ID, in the portal's
// permission store (what `flatpak permission-set kde-authorized remote-desktop "" yes` writes).
constexpr const char* kPermissionStore =
    "--dest org.freedesktop.impl.portal.PermissionStore "
    "--object-path /org/freedesktop/impl/portal/PermissionStore "
    "--method org.freedesktop.impl.portal.PermissionStore.";

class KdePortalTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("OV_KWIN") || !std::getenv("OV_KDE_ROBOT") || !std::getenv("OV_PAINT_WINDOW"))
      OV_SKIP_OR_FAIL("needs the desktop of tests/support/with-kwin.sh");
  }
};

// The dialog answered with Share: the session takes the keyboard and the pointer, a key and a
// button arrive in the test window through the portal's EIS socket (and the wheel and a
// character of the keymap's AltGr level) and through its notify calls,
// and the grant carries no clipboard (xdg-desktop-portal-kde 6.3 has no clipboard backend, and
// the portal offers no Clipboard interface then).
TEST_F(KdePortalTest, SharedDialogGrantsInputThatArrives) {
  struct Road {
    bool eis;
    const char* logged;
  };
  for (const Road& road :
       {Road{true, "input: through the portal's EIS connection"}, Road{false, nullptr}}) {
    SCOPED_TRACE(road.eis ? "EIS" : "notify calls");
    Child window({std::getenv("OV_PAINT_WINDOW"), kColour});
    ASSERT_TRUE(window.waitForLine("ready", 15s));
    KdeRobot robot({});
    TestLog log;
    ASSERT_TRUE(log.open("ov-kde-input"));

    auto session = openInputSession(false, {}, road.eis);
    ASSERT_TRUE(session) << session.error().message() << "\n" << robot.log();
    EXPECT_TRUE(robot.waitForLog("the dialog is up", 5s)) << robot.log();
    const PortalGrant& grant = (*session)->grant();
    EXPECT_TRUE(grant.devices & portal_device::kKeyboard);
    EXPECT_TRUE(grant.devices & portal_device::kPointer);
    EXPECT_TRUE(grant.streams.empty());
    EXPECT_FALSE(grant.clipboard);
    EXPECT_TRUE(grant.restoreToken.empty()) << "a token without being asked to remember";
    EXPECT_FALSE(gdbus(
        "--dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop "
        "--method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.Clipboard version"))
        << "this portal offers a Clipboard interface now: the host could use it";
    if (road.logged) {
      EXPECT_NE(log.text().find(road.logged), std::string::npos) << log.text();
      EXPECT_TRUE((*session)->keyboardLayout()) << "no keymap from the EIS keyboard";
    } else {
      EXPECT_FALSE((*session)->keyboardLayout());
    }

    (*session)->keyboardKeycode(KEY_A, true);
    (*session)->keyboardKeycode(KEY_A, false);
    EXPECT_TRUE(window.waitForLine("key 61", 10s));
    (*session)->pointerButton(BTN_LEFT, true);
    (*session)->pointerButton(BTN_LEFT, false);
    EXPECT_TRUE(
        window.waitForLine([](const std::string& l) { return l.rfind("press 1 ", 0) == 0; }, 10s));
    EXPECT_TRUE(window.waitForLine("release 1", 10s));
    if (road.eis) {
      // The wheel, and a character through the EIS keymap's AltGr level (the desktop's layout is
      // US with the international AltGr level). The backend's notify calls for both reached no
      // window here (xdg-desktop-portal-kde 6.3): the host keeps to EIS where it is offered.
      (*session)->pointerAxisDiscrete(0, 1);  // one step down
      EXPECT_TRUE(window.waitForLine("scroll 0 1", 10s));
      (*session)->keyboardKeysym(0xfc, true);  // ü
      (*session)->keyboardKeysym(0xfc, false);
      EXPECT_TRUE(window.waitForLine("key fc", 10s));
    }
    if (HasFailure())
      for (const std::string& line : window.lines())
        std::fprintf(stderr, "window: %s\n", line.c_str());

    // Once the session is gone, its input goes nowhere.
    session->reset();
    log.close(HasFailure());
    EXPECT_FALSE(window.waitForLine("key 61", 1s));
  }
}

TEST_F(KdePortalTest, CancelledDialogIsTheUsersRefusal) {
  KdeRobot robot({"--deny"});
  auto session = openInputSession();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "starting the portal session cancelled by the user")
      << robot.log();
}

// A remembered grant: the first start asks once and answers with a token; each later start
// with the token the last one answered with opens without a dialog and answers with the token for
// the next (xdg-desktop-portal-kde 6.3 gives the same one again).
TEST_F(KdePortalTest, RememberedGrantStartsWithoutTheDialog) {
  std::string token;
  {
    KdeRobot robot({});
    auto session = openInputSession(true);
    ASSERT_TRUE(session) << session.error().message() << "\n" << robot.log();
    EXPECT_TRUE(robot.waitForLog("the dialog is up", 5s)) << robot.log();
    EXPECT_TRUE(robot.waitForLog("restoring on future sessions is ticked", 5s)) << robot.log();
    token = (*session)->grant().restoreToken;
    ASSERT_FALSE(token.empty()) << "no restore token for a remembered grant";
  }
  for (int round = 0; round < 2; round++) {
    KdeRobot watcher({"--no-answer"});
    auto session = openInputSession(true, token);
    ASSERT_TRUE(session) << session.error().message() << "\n" << watcher.log();
    EXPECT_TRUE(watcher.waitForLog("the portal asks for consent", 5s)) << watcher.log();
    EXPECT_FALSE(watcher.waitForLog("the dialog is up", 2s)) << watcher.log();
    EXPECT_TRUE((*session)->grant().devices & portal_device::kKeyboard);
    token = (*session)->grant().restoreToken;
    ASSERT_FALSE(token.empty()) << "round " << round;
  }
  // Not remembered: the dialog is back, and a cancelled one is the user's refusal.
  KdeRobot robot({"--deny"});
  auto session = openInputSession(false, token);
  EXPECT_FALSE(session);
  EXPECT_TRUE(robot.waitForLog("the dialog is up", 5s)) << robot.log();
}

// The administrator's pre-authorisation of host programs: with it a session opens without a
// dialog and without a token; without it the dialog is back.
TEST_F(KdePortalTest, PreAuthorisedHostStartsWithoutTheDialog) {
  ASSERT_TRUE(gdbus(std::string(kPermissionStore) +
                    "SetPermission kde-authorized true remote-desktop '' \"['yes']\""));
  {
    KdeRobot watcher({"--no-answer"});
    auto session = openInputSession();
    EXPECT_TRUE(session) << session.error().message() << "\n" << watcher.log();
    EXPECT_FALSE(watcher.waitForLog("the dialog is up", 2s)) << watcher.log();
  }
  ASSERT_TRUE(
      gdbus(std::string(kPermissionStore) + "DeletePermission kde-authorized remote-desktop ''"));
  KdeRobot robot({"--deny"});
  auto session = openInputSession();
  EXPECT_FALSE(session);
  EXPECT_TRUE(robot.waitForLog("the dialog is up", 5s)) << robot.log();
}

}  // namespace
}  // namespace ov
