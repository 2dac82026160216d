// The locked screen ends a remote-desktop session: the lock state read from what the desktop
// publishes, the watch against a stand-in for GNOME's screen saver on the test desktop's bus
// (tests/support/screen_saver_fixture.py; plain mutter has no lock screen), and a session through
// mutter ended by the lock. Runs under tests/support/with-wayland.sh.

#include "platform/wayland/screen_lock.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/wayland/bus_loop.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/wayland_desktop.h"
#include "wayland_test_support.h"

namespace ov {
namespace {

GVariant* parsed(const char* text) {
  GError* error = nullptr;
  GVariant* v = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
  if (error) {
    ADD_FAILURE() << text << ": " << error->message;
    g_error_free(error);
  }
  return v ? g_variant_ref_sink(v) : nullptr;
}

TEST(ScreenLockState, ReadsOnlyABooleanInATuple) {
  struct Case {
    const char* value;  // null: no value at all
    int active;         // 1, 0, or -1 for an error
    const char* error;
  } cases[] = {
      {"(true,)", 1, ""},
      {"(false,)", 0, ""},
      {"('yes',)", -1, "the reply is (s), not (b)"},
      {"(true, 'x')", -1, "the reply is (bs), not (b)"},
      {"true", -1, "the reply is b, not (b)"},
      {"(<true>,)", -1, "the reply is (v), not (b)"},
      {nullptr, -1, "the reply: no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "null");
    GVariant* v = c.value ? parsed(c.value) : nullptr;
    Result<bool> active = screenLockActive(v, "the reply");
    if (c.active < 0) {
      ASSERT_FALSE(active);
      EXPECT_EQ(active.error().message(), c.error);
    } else {
      ASSERT_TRUE(active) << active.error().message();
      EXPECT_EQ(*active, c.active == 1);
    }
    if (v) g_variant_unref(v);
  }
}

class ScreenLockTest : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("WAYLAND_DISPLAY"))
        << "runs on the desktop of tests/support/with-wayland.sh";
    ASSERT_TRUE(log_.open("ov-screen-lock-log"));
  }
  void TearDown() override { log_.close(HasFailure()); }
  std::string log() const { return log_.text(); }
  static std::unique_ptr<Child> fixture(std::vector<std::string> flags = {}) {
    EXPECT_TRUE(std::getenv("OV_SCREEN_SAVER_FIXTURE")) << "OV_SCREEN_SAVER_FIXTURE names it";
    std::vector<std::string> argv{"/usr/bin/python3", std::getenv("OV_SCREEN_SAVER_FIXTURE")};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto child = std::make_unique<Child>(argv);
    EXPECT_TRUE(child->waitForLine("ready", 15s)) << "the screen saver fixture";
    return child;
  }
  // Calls a method of the screen saver (the real one's Lock and SetActive, the fixture's own).
  static void call(GDBusConnection* bus, const char* method, GVariant* parameters = nullptr,
                   const char* owner = "org.gnome.ScreenSaver") {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, owner, ScreenLockWatch::kPath, "org.gnome.ScreenSaver", method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_TRUE(reply) << method << ": " << (error ? error->message : "?");
    g_variant_unref(reply);
  }
  TestLog log_;
};

// A watch on a connection of the test's own thread, whose context the test iterates.
struct WatchOnThisThread {
  GMainContext* context = g_main_context_new();
  GDBusConnection* bus = nullptr;
  int locks = 0;
  std::unique_ptr<ScreenLockWatch> watch;

  WatchOnThisThread() {
    g_main_context_push_thread_default(context);
    auto connected = connectSessionBus();
    EXPECT_TRUE(connected) << connected.error().message();
    if (connected) bus = *connected;
  }
  ~WatchOnThisThread() {
    watch.reset();
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  void start() {
    watch = ScreenLockWatch::start(bus, [this] { locks++; });
  }
  // Iterates for `limit`, or until `done`.
  bool iterate(std::chrono::milliseconds limit, const std::function<bool()>& done = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done && done()) return true;
      g_main_context_iteration(context, FALSE);
      std::this_thread::sleep_for(5ms);
    }
    return done && done();
  }
};

// Each row: how the screen saver starts, what happens next, and what the watch makes of it.
TEST_F(ScreenLockTest, WatchSeesTheLockOnceAndNothingElse) {
  enum class Then { kLock, kUnlockThenLock, kWrongSignalThenLock, kForeignSignal, kNothing };
  struct Case {
    const char* name;
    bool fixture;
    std::vector<std::string> flags;
    Then then;
    bool lockedAtStart;
    int locks;            // onLocked runs, in all
    const char* logPart;  // expected in the log
  } cases[] = {
      {"locked later",
       true,
       {},
       Then::kLock,
       false,
       1,
       "desktop: the screen was locked; the session ends"},
      {"locked at the start",
       true,
       {"--locked"},
       Then::kLock,
       true,
       1,
       "desktop: the screen is locked; no session opens behind it"},
      {"unlocking is no lock", true, {}, Then::kUnlockThenLock, false, 1, "the session ends"},
      {"a wrongly typed signal is ignored",
       true,
       {},
       Then::kWrongSignalThenLock,
       false,
       1,
       "desktop: the screen saver's ActiveChanged signal is (s), not (b); ignored"},
      {"a wrongly typed reply",
       true,
       {"--bad-reply"},
       Then::kLock,
       false,
       1,
       "desktop: the screen saver's GetActive reply is (s), not (b); a lock is seen once"},
      {"nobody publishes the state",
       false,
       {},
       Then::kNothing,
       false,
       0,
       "desktop: the screen's lock state is not published"},
      {"another program's signal", true, {}, Then::kForeignSignal, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Child> saver = c.fixture ? fixture(c.flags) : nullptr;
    const std::size_t logBefore = log().size();
    WatchOnThisThread w;
    ASSERT_TRUE(w.bus);
    w.start();
    EXPECT_EQ(w.watch->locked(), c.lockedAtStart);
    switch (c.then) {
      case Then::kLock:
        call(w.bus, "Lock");
        break;
      case Then::kUnlockThenLock:
        call(w.bus, "SetActive", g_variant_new("(b)", TRUE));
        call(w.bus, "SetActive", g_variant_new("(b)", FALSE));
        call(w.bus, "Lock");
        break;
      case Then::kWrongSignalThenLock:
        call(w.bus, "EmitWrongSignal");
        call(w.bus, "EmitWrongSignal");
        w.iterate(300ms);
        EXPECT_EQ(w.locks, 0);
        call(w.bus, "Lock");
        break;
      case Then::kForeignSignal: {
        // Anyone on the bus may send ActiveChanged from that path; only the owner counts.
        GError* error = nullptr;
        ASSERT_TRUE(g_dbus_connection_emit_signal(w.bus, nullptr, ScreenLockWatch::kPath,
                                                  "org.gnome.ScreenSaver", "ActiveChanged",
                                                  g_variant_new("(b)", TRUE), &error))
            << error->message;
        break;
      }
      case Then::kNothing:
        break;
    }
    if (c.locks > 0) {
      EXPECT_TRUE(w.iterate(5s, [&] { return w.locks >= c.locks; })) << "no lock seen";
    }
    // Anything further would arrive in this while.
    w.iterate(500ms);
    EXPECT_EQ(w.locks, c.locks);
    EXPECT_EQ(w.watch->locked(), c.locks > 0);
    const std::string added = log().substr(logBefore);
    EXPECT_NE(added.find(c.logPart), std::string::npos) << added;
    if (c.then == Then::kWrongSignalThenLock) {
      EXPECT_EQ(added.find("ignored"), added.rfind("ignored")) << "logged once: " << added;
    }
  }
}

// A session through mutter: the screen locks (`lock` does it), the session is lost once with the
// reason in the log, mutter's session and its pictures go, and closing afterwards is quiet.
void lockEndsTheMutterSession(ScreenLockTest& test,
                              const std::function<void(GDBusConnection*)>& lock) {
  ASSERT_TRUE(MutterSession::available().ok()) << MutterSession::available().message();
  WaylandOptions options;
  options.path = WaylandPath::kMutter;
  WaylandDesktop desktop(options);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  DesktopRequest request;
  request.lost = [&](const std::string& why) {
    std::lock_guard lock(mu);
    reasons.push_back(why);
    cv.notify_all();
  };
  auto grant = desktop.open(std::move(request));
  ASSERT_TRUE(grant) << grant.error().message();
  std::vector<Monitor> monitors = desktop.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const std::string node = monitors[0].key;
  auto nodeListed = [&] {
    Child list({"/usr/bin/pw-cli", "ls", "Node"});
    list.waitForLine([](const std::string&) { return false; }, 3s);
    for (const std::string& l : list.lines())
      if (l.find("id " + node + ",") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(nodeListed()) << "the pictures' node " << node;

  WatchOnThisThread caller;
  ASSERT_TRUE(caller.bus);
  lock(caller.bus);
  {
    std::unique_lock held(mu);
    ASSERT_TRUE(cv.wait_for(held, 10s, [&] { return !reasons.empty(); }))
        << "the lock did not end the session";
  }
  EXPECT_FALSE(desktop.current());
  EXPECT_NE(test.log().find("desktop: the screen was locked; the session ends"), std::string::npos);
  desktop.close(*grant);
  // Mutter was told to stop: the pictures' node goes.
  bool gone = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !gone && std::chrono::steady_clock::now() < deadline;)
    gone = !nodeListed();
  EXPECT_TRUE(gone) << "the pictures' node " << node << " stayed";
  EXPECT_EQ(test.log().find("stopping the remote-desktop session"), std::string::npos);

  // Behind the locked screen no session opens.
  auto again = desktop.open(DesktopRequest{});
  EXPECT_FALSE(again);
  EXPECT_NE(test.log().find("desktop: the screen is locked; no session opens behind it"),
            std::string::npos);
  std::lock_guard held(mu);
  EXPECT_EQ(reasons.size(), 1u);
}

TEST_F(ScreenLockTest, LockEndsTheMutterSession) {
  auto saver = fixture();
  lockEndsTheMutterSession(*this, [](GDBusConnection* bus) { call(bus, "Lock"); });
}

// A locked screen at the start: no session opens.
TEST_F(ScreenLockTest, NoSessionOpensBehindALockedScreen) {
  ASSERT_TRUE(MutterSession::available().ok()) << MutterSession::available().message();
  auto saver = fixture({"--locked"});
  MutterOptions options;
  auto session = MutterSession::open(std::move(options));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "the screen is locked");
}

// The real lock screen: gnome-shell (with-wayland.sh --shell) locks when asked, as it does when
// the person locks the screen, and the session ends.
TEST_F(ScreenLockTest, TheShellsLockScreenEndsTheMutterSession) {
  ASSERT_STREQ(std::getenv("OV_WAYLAND_SHELL"), "1") << "runs under with-wayland.sh --shell";
  lockEndsTheMutterSession(*this, [](GDBusConnection* bus) {
    call(bus, "Lock", nullptr, "org.gnome.Shell.ScreenShield");
  });
}

}  // namespace
}  // namespace ov
