// Closing the window with the callbacks the program binds: an installed host asks whether to keep
// running in the background. The window is the in-memory one, whose message box answers from the
// test; the attended and the host mode are the real controllers on scripted hubs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "attended/app.h"
#include "attended/records.h"
#include "fake_hub.h"
#include "frame/config.h"
#include "frame/startup.h"
#include "platform/fake/fake_ui.h"
#include "platform/fake/fake_unattended.h"
#include "test_servers.h"
#include "unattended/host_mode.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDialer;
using testing::FakeHub;
using testing::ScratchDir;
using testing::SessionFactory;
using testing::SimpleRequest;
using testing::TestHttpServer;

constexpr unsigned kKeepRunningFlags = mb::kYesNoCancel | mb::kIconInformation | mb::kTopmost;

// Both modes over one in-memory window, bound as start-up binds them: a support code is shown
// and, when `installed`, the host is online on its own hub.
struct CloseRig {
  ScratchDir dir{"ov-close"};
  FakePlaces places;
  FakeSecretBox box;
  SettingsStore store{places, box};
  FakeAutostart autostart;
  HttpClient http{TlsConfig{"localhost", TrustRoots::fromPem({}, {})}};
  Registration registration{http, places};
  TestHttpServer rest{[](const SimpleRequest&) { return TestHttpServer::response(200, "OK", ""); }};
  std::unique_ptr<InstallService> install;
  FakeUI ui;
  FakeDialer dialer;
  SessionFactory attendedSessions;
  SessionFactory hostSessions;
  std::shared_ptr<FakeHub> presence = std::make_shared<FakeHub>();
  std::shared_ptr<FakeHub> codeHub = std::make_shared<FakeHub>();
  std::unique_ptr<HostMode> host;
  std::unique_ptr<App> app;

  explicit CloseRig(bool installed) {
    places.data = dir.path() + "/data";
    places.config = dir.path() + "/config";
    testing::writeFileText(dir.path() + "/program", "#!/bin/sh\n", 0755);
    install = std::make_unique<InstallService>(InstallParts{
        &places, &store, &autostart, &registration, fakeHash, dir.path() + "/program"});
    const std::string base = "http://127.0.0.1:" + std::to_string(rest.port());
    if (installed) {
      EXPECT_FALSE(store.save(HostSettings{"123456780", "t0", *fakeHash("password1"), "password1",
                                           base, "VLW7-0011223344556677"}));
    }
    HostModeParts parts;
    parts.ui = &ui;
    parts.serverAddress = base;
    parts.store = &store;
    parts.registration = &registration;
    parts.install = install.get();
    parts.dial = [this](const std::string&, Clock::time_point,
                        std::stop_token) -> Result<std::shared_ptr<HubConnection>> {
      return std::shared_ptr<HubConnection>(presence);
    };
    parts.newSession = hostSessions.fn();
    parts.attendedRunning = [] { return false; };
    parts.hashPassword = fakeHash;
    parts.suggestPassword = [] { return std::string("suggested1"); };
    HostModeOptions hostOptions;
    hostOptions.heartbeat = 100ms;
    hostOptions.reconnect = 100ms;
    host = std::make_unique<HostMode>(std::move(parts), hostOptions);

    codeHub->replyJson("CreateVelloq", R"({"code":"123456789","expiresAt":")" +
                                           formatRfc3339(std::chrono::system_clock::now() + 5min) +
                                           R"(","protocolVersion":2})");
    codeHub->replyJson("VelloqHeartbeat", "true");
    dialer.push(codeHub);
    app = std::make_unique<App>(ui, dialer.fn(), attendedSessions.fn());

    bindCallbacks(ui, app.get(), host.get(), false);
    host->Init();
    app->Start();
  }
  ~CloseRig() {
    app.reset();
    host.reset();
  }

  static Result<std::string> fakeHash(std::string_view password) {
    std::string hash(password);
    hash.resize(32, '#');
    return hash;
  }

  bool showsCode() {
    ui.sync();
    return ui.text(Control::kCode) == "123 456 789" && ui.enabled(Control::kBtnEnd);
  }
};

// Yes hides the window and keeps both modes running; Cancel, or a box that could not be shown,
// leaves everything as it was; No quits.
TEST(CloseWindow, InstalledHostAsksWhetherToKeepRunning) {
  struct Case {
    const char* name;
    int answer;
    bool quits;
    FakeUI::WindowState state;  // while it keeps running
  };
  const Case cases[] = {
      {"yes", kIdYes, false, FakeUI::WindowState::kMinimized},
      {"cancel", kIdCancel, false, FakeUI::WindowState::kNormal},
      {"no box", kIdNone, false, FakeUI::WindowState::kNormal},
      {"no", kIdNo, true, FakeUI::WindowState::kNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseRig rig(true);
    ASSERT_TRUE(eventually([&] { return rig.host->online(); }));
    ASSERT_TRUE(eventually([&] { return rig.showsCode(); }));

    rig.ui.queueAnswer(c.answer);
    rig.ui.close();
    ASSERT_TRUE(rig.ui.sync() || c.quits);

    auto boxes = rig.ui.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, BoxOwner::kMainWindow);
    EXPECT_EQ(boxes[0].text, kKeepRunningQuestion);
    EXPECT_EQ(boxes[0].caption, "Ostrane Velloq");
    EXPECT_EQ(boxes[0].flags, kKeepRunningFlags);

    if (c.quits) {
      EXPECT_TRUE(rig.ui.waitDestroyed());
      EXPECT_TRUE(rig.presence->closedLocally());
      EXPECT_FALSE(rig.host->online());
      EXPECT_TRUE(eventually([&] { return rig.codeHub->closedLocally(); }));
      EXPECT_EQ(rig.codeHub->count("EndVelloq"), 1u);
      continue;
    }
    EXPECT_FALSE(rig.ui.destroyed());
    EXPECT_EQ(rig.ui.windowState(), c.state);
    EXPECT_TRUE(rig.showsCode());
    EXPECT_FALSE(rig.codeHub->closedLocally());
    EXPECT_EQ(rig.codeHub->count("EndVelloq"), 0u);
    EXPECT_FALSE(rig.presence->closedLocally());
    EXPECT_TRUE(rig.host->online());
    // Still present: a technician who connects now gets a session.
    ASSERT_TRUE(rig.presence->fire("IncomingAuthorizedConnection", {"\"T1\""}));
    EXPECT_TRUE(eventually([&] {
      auto s = rig.hostSessions.last();
      return s && s->starts() == 1;
    }));
    EXPECT_TRUE(rig.ui.misuse().empty());
  }
}

// Closing again after Yes asks again: hiding the window did not answer later closes.
TEST(CloseWindow, EachCloseAsksAgain) {
  CloseRig rig(true);
  ASSERT_TRUE(eventually([&] { return rig.host->online(); }));
  rig.ui.queueAnswer(kIdYes);
  rig.ui.close();
  ASSERT_TRUE(rig.ui.sync());
  EXPECT_EQ(rig.ui.windowState(), FakeUI::WindowState::kMinimized);
  rig.ui.queueAnswer(kIdNo);
  rig.ui.close();
  EXPECT_EQ(rig.ui.boxes().size(), 2u);
  EXPECT_TRUE(rig.ui.waitDestroyed());
  EXPECT_TRUE(rig.presence->closedLocally());
}

// Without an installation nothing would keep running: the window closes without a question.
TEST(CloseWindow, HostNotInstalledQuitsWithoutAsking) {
  CloseRig rig(false);
  ASSERT_TRUE(eventually([&] { return rig.showsCode(); }));
  EXPECT_FALSE(rig.host->installed());
  rig.ui.queueAnswer(kIdYes);  // would keep it open, were a box shown
  rig.ui.close();
  EXPECT_TRUE(rig.ui.waitDestroyed());
  EXPECT_TRUE(rig.ui.boxes().empty());
  EXPECT_TRUE(eventually([&] { return rig.codeHub->closedLocally(); }));
}

}  // namespace
}  // namespace ov
