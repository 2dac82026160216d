// HostMode over the in-memory window, a scripted hub, a local REST server, settings in a scratch
// folder and sessions that record what they are asked.

#include <gtest/gtest.h>

#include <deque>

#include "base/json.h"
#include "fake_hub.h"
#include "platform/fake/fake_ui.h"
#include "platform/fake/fake_unattended.h"
#include "test_servers.h"
#include "unattended/host_mode.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

using testing::eventually;
using testing::FakeHub;
using testing::ScratchDir;
using testing::SimpleRequest;
using testing::TestHttpServer;

class RecordingSession final : public UnattendedSession {
 public:
  explicit RecordingSession(NewUnattendedArgs args) : args_(std::move(args)) {}
  const std::string& technician() const override { return args_.technician; }
  Error StartUnattended(const UnattendedStartArgs& args) override {
    std::lock_guard lock(mu_);
    startArgs = args;
    ++starts;
    return startError;
  }
  void HandleAuthResponse(std::string response) override {
    std::lock_guard lock(mu_);
    responses.push_back(response);
  }
  void HandleAnswer(std::string) override {}
  void HandleRemoteIce(std::string, std::string, int) override {}
  void Close() override { ++closes; }

  NewUnattendedArgs args_;
  std::mutex mu_;  // guards the fields below
  UnattendedStartArgs startArgs;
  int starts = 0;
  std::vector<std::string> responses;
  Error startError;
  std::atomic<int> closes{0};
};

// The REST side: register hands out 12345678N with token tN; the heartbeat answers `beat`.
struct Rest {
  std::atomic<int> registrations{0};
  std::atomic<int> beat{200};
  std::atomic<int> beats{0};
  TestHttpServer server{[this](const SimpleRequest& r) {
    if (r.target.find("register") != std::string::npos) {
      int n = ++registrations;
      return TestHttpServer::response(200, "OK",
                                      "{\"uniqueId\":\"12345678" + std::to_string(n) +
                                          "\",\"refreshToken\":\"t" + std::to_string(n) + "\"}");
    }
    ++beats;
    return TestHttpServer::response(beat.load(), "X", "");
  }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

struct Rig {
  ScratchDir dir;
  FakePlaces places;
  FakeSecretBox box;
  SettingsStore store{places, box};
  FakeAutostart autostart;
  HttpClient http{TlsConfig{"localhost", TrustRoots::fromPem({}, {})}};
  Registration registration{http, places};
  Rest rest;
  std::unique_ptr<InstallService> install;
  FakeUI ui;
  std::mutex mu;  // guards hubs, dials and sessions
  std::deque<std::shared_ptr<FakeHub>> hubs;
  std::vector<std::shared_ptr<FakeHub>> dialed;
  std::vector<std::shared_ptr<RecordingSession>> sessions;
  std::atomic<bool> attended{false};
  std::shared_ptr<HostMode> host;

  Rig() {
    places.data = dir.path() + "/data";
    places.config = dir.path() + "/config";
    testing::writeFileText(dir.path() + "/program", "#!/bin/sh\n", 0755);
    install = std::make_unique<InstallService>(InstallParts{
        &places, &store, &autostart, &registration, fakeHash, dir.path() + "/program"});
    HostModeParts parts;
    parts.ui = &ui;
    parts.serverAddress = rest.base();
    parts.store = &store;
    parts.registration = &registration;
    parts.install = install.get();
    parts.dial = [this](const std::string&, Clock::time_point,
                        std::stop_token) -> Result<std::shared_ptr<HubConnection>> {
      std::lock_guard lock(mu);
      auto hub = hubs.empty() ? std::make_shared<FakeHub>() : hubs.front();
      if (!hubs.empty()) hubs.pop_front();
      dialed.push_back(hub);
      return std::shared_ptr<HubConnection>(hub);
    };
    parts.newSession = [this](NewUnattendedArgs args) {
      auto s = std::make_shared<RecordingSession>(std::move(args));
      std::lock_guard lock(mu);
      sessions.push_back(s);
      return s;
    };
    parts.attendedRunning = [this] { return attended.load(); };
    parts.hashPassword = fakeHash;
    parts.suggestPassword = [n = std::make_shared<std::atomic<int>>(0)] {
      return "sugg" + std::to_string(1000 + (*n)++);
    };
    HostModeOptions options;
    options.heartbeat = std::chrono::milliseconds(100);
    options.reconnect = std::chrono::milliseconds(100);
    host = std::make_shared<HostMode>(std::move(parts), options);
    ui.callbacks.onInstall = [this] { host->InstallOrSave(); };
    ui.callbacks.onUninstall = [this] { host->Uninstall(); };
    ui.callbacks.onHostEnd = [this] { host->EndSession(); };
  }
  ~Rig() { host.reset(); }

  static Result<std::string> fakeHash(std::string_view password) {
    std::string hash(password);
    hash.resize(32, '#');
    return hash;
  }
  std::shared_ptr<FakeHub> hub(size_t i = 0) {
    std::lock_guard lock(mu);
    return i < dialed.size() ? dialed[i] : nullptr;
  }
  size_t dials() {
    std::lock_guard lock(mu);
    return dialed.size();
  }
  std::shared_ptr<RecordingSession> session(size_t i) {
    std::lock_guard lock(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }
  std::string info() {
    ui.sync();
    return ui.text(Control::kHostInfo);
  }
  void installWith(const std::string& password) {
    ui.type(Control::kHostPassword, password);
    ASSERT_TRUE(ui.click(Control::kBtnInstall));
    ASSERT_TRUE(eventually([&] { return hub() && hub()->count("HostOnline") >= 1; }));
    ASSERT_TRUE(eventually([&] { return host->online(); }));
  }
};

const std::string kOnline =
    "Your ID: 123 456 781  (online)\r\nGive the ID and password to your technician.";

TEST(HostModeWindow, InstallSavesTrimmedPasswordAndGoesOnline) {
  Rig rig;
  rig.host->Init();
  EXPECT_EQ(rig.info(), kNotInstalledText);
  EXPECT_EQ(rig.ui.text(Control::kHostPassword), "sugg1000");
  EXPECT_FALSE(rig.ui.enabled(Control::kBtnUninstall));
  rig.installWith("  pass word  ");
  auto stored = rig.store.load();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->password, "pass word");
  EXPECT_EQ(stored->uniqueId, "123456781");
  EXPECT_TRUE(rig.autostart.present());
  EXPECT_EQ(rig.hub()->calls()[0].args[0], "\"123456781\"");
  EXPECT_TRUE(eventually([&] { return rig.info() == kOnline; })) << rig.info();
  EXPECT_EQ(rig.ui.text(Control::kBtnInstall), "Save password");
  EXPECT_TRUE(rig.ui.enabled(Control::kBtnUninstall));
  EXPECT_FALSE(rig.ui.enabled(Control::kBtnHostEnd));
  auto infos = rig.ui.texts(Control::kHostInfo);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Saving\xE2\x80\xA6"), infos.end());
}

TEST(HostModeWindow, PasswordLengthRules) {
  std::string accented;
  for (int i = 0; i < 128; ++i)
    accented += "\xC3\xA9";
  struct Case {
    std::string typed;
    std::string box;  // empty: accepted
  } cases[] = {
      {"  1234567  ", "Use a password of at least 8 characters."},
      {std::string(129, 'x'), "Use a password of at most 128 characters."},
      {accented, ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.host->Init();
    rig.ui.type(Control::kHostPassword, c.typed);
    ASSERT_TRUE(rig.ui.click(Control::kBtnInstall));
    auto boxes = rig.ui.boxes();
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.empty());
      EXPECT_TRUE(rig.host->installed());
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, c.box);
    EXPECT_EQ(boxes[0].flags, 0x40030u);
    EXPECT_FALSE(rig.host->installed());
    auto infos = rig.ui.texts(Control::kHostInfo);
    EXPECT_EQ(std::find(infos.begin(), infos.end(), "Saving\xE2\x80\xA6"), infos.end());
  }
}

TEST(HostModePresence, OneTechnicianAtATime) {
  Rig rig;
  rig.host->Init();
  rig.installWith("password1");
  auto hub = rig.hub();
  ASSERT_TRUE(hub->fire("IncomingConnection", {"\"T1\""}));
  ASSERT_TRUE(eventually([&] { return rig.session(0) && rig.session(0)->starts == 1; }));
  {
    std::lock_guard lock(rig.session(0)->mu_);
    EXPECT_TRUE(rig.session(0)->startArgs.passwordAuth);
    EXPECT_EQ(rig.session(0)->startArgs.uniqueId, "123456781");
    EXPECT_EQ(rig.session(0)->startArgs.passwordHash, *Rig::fakeHash("password1"));
  }
  EXPECT_TRUE(eventually([&] { return rig.ui.attentionCount() == 1; }));
  EXPECT_TRUE(eventually([&] { return rig.ui.enabled(Control::kBtnHostEnd); }));
  EXPECT_TRUE(eventually([&] { return rig.ui.masked(Control::kHostPassword); }));
  EXPECT_NE(rig.info().find("A technician is connected since "), std::string::npos);

  // A second technician is refused; events for other IDs, bad arguments and offers are ignored.
  ASSERT_TRUE(hub->fire("IncomingAuthorizedConnection", {"\"T2\""}));
  ASSERT_TRUE(hub->waitCall("CloseSession"));
  bool limit = false;
  for (const auto& c : hub->calls())
    if (c.method == "SendAuthResult")
      limit = c.args[0] == "\"T2\"" && c.args[1] == "false" &&
              c.args[2] == "\"Host session limit reached.\"";
  EXPECT_TRUE(limit);
  hub->fire("ReceiveAuthResponse", {"\"T2\"", "\"x\""});
  hub->fire("ReceiveAuthResponse", {"\"T1\""});
  hub->fire("ReceiveAuthResponse", {"{}", "7", "\"" + std::string(100000, 'x') + "\""});
  hub->fire("SessionClosed", {"\"T9\""});
  hub->fire("SessionClosed", {});
  EXPECT_EQ(rig.session(1), nullptr);
  {
    std::lock_guard lock(rig.session(0)->mu_);
    EXPECT_EQ(rig.session(0)->responses, std::vector<std::string>{""});
  }
  EXPECT_TRUE(rig.host->hasSession());

  // The technician leaves; the next one may come.
  hub->fire("SessionClosed", {"\"T1\""});
  EXPECT_TRUE(eventually([&] { return !rig.host->hasSession(); }));
  EXPECT_GE(rig.session(0)->closes.load(), 1);
  EXPECT_TRUE(eventually([&] { return rig.info() == kOnline; }));
  EXPECT_TRUE(eventually([&] { return !rig.ui.masked(Control::kHostPassword); }));
  // While an attended session runs, an unattended technician is refused and the box masked.
  rig.attended = true;
  EXPECT_TRUE(eventually([&] { return rig.ui.masked(Control::kHostPassword); }));
  hub->fire("IncomingConnection", {"\"T3\""});
  ASSERT_TRUE(hub->waitCall("CloseSession", 2));
  EXPECT_EQ(rig.session(1), nullptr);
}

TEST(HostModePresence, ForgottenDeviceRegistersAgainAndRevocationRemoves) {
  Rig rig;
  rig.host->Init();
  rig.installWith("password1");
  auto hub = rig.hub();
  rig.rest.beat = 404;
  ASSERT_TRUE(hub->waitCall("HostOnline", 2));
  rig.rest.beat = 200;
  EXPECT_EQ(hub->calls().back().args[0], "\"123456782\"");
  auto stored = rig.store.load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->uniqueId, "123456782");
  EXPECT_EQ(stored->refreshToken, "t2");
  EXPECT_EQ(stored->password, "password1");  // the rest of the settings stays

  // "Error" registers again and announces on the same connection.
  hub->fire("Error", {"\"unknown device\""});
  ASSERT_TRUE(hub->waitCall("HostOnline", 3));
  EXPECT_EQ(rig.store.load()->uniqueId, "123456783");

  hub->fire("RegistrationRevoked", {});
  hub->fire("RegistrationRevoked", {}, true);
  EXPECT_TRUE(eventually([&] { return rig.info() == kRevokedText; }));
  EXPECT_FALSE(rig.host->installed());
  EXPECT_FALSE(rig.autostart.present());
  EXPECT_FALSE(rig.store.load());
  EXPECT_TRUE(testing::exists(rig.dir.path() + "/data/Ostrane/Velloq/ostrane-velloq"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rig.dials(), 1u);  // nothing reconnects
}

TEST(HostModePresence, LostConnectionEndsTheSessionAndReconnects) {
  Rig rig;
  rig.host->Init();
  rig.installWith("password1");
  rig.hub()->fire("IncomingAuthorizedConnection", {"\"T1\""});
  ASSERT_TRUE(eventually([&] { return rig.host->hasSession(); }));
  rig.hub()->lose("gone");
  EXPECT_TRUE(eventually([&] { return rig.session(0)->closes.load() >= 1; }));
  EXPECT_TRUE(eventually([&] { return rig.dials() == 2 && rig.host->online(); }));
  EXPECT_FALSE(rig.host->hasSession());
}

TEST(HostModeWindow, PasswordChangeEndsTheSessionAndUninstallRemoves) {
  Rig rig;
  rig.host->Init();
  rig.installWith("password1");
  rig.hub()->fire("IncomingConnection", {"\"T1\""});
  ASSERT_TRUE(eventually([&] { return rig.ui.attentionCount() == 1; }));
  rig.ui.sync();
  rig.ui.type(Control::kHostPassword, "password2");
  ASSERT_TRUE(rig.ui.click(Control::kBtnInstall));
  EXPECT_EQ(rig.store.load()->password, "password2");
  EXPECT_EQ(rig.store.load()->passwordHash, *Rig::fakeHash("password2"));
  EXPECT_FALSE(rig.host->hasSession());
  EXPECT_GE(rig.session(0)->closes.load(), 1);

  rig.ui.queueAnswer(kIdNo);
  ASSERT_TRUE(rig.ui.click(Control::kBtnUninstall));
  EXPECT_TRUE(rig.host->installed());
  rig.ui.queueAnswer(kIdYes);
  ASSERT_TRUE(rig.ui.click(Control::kBtnUninstall));
  auto boxes = rig.ui.boxes();
  EXPECT_EQ(boxes.back().text, kUninstallQuestion);
  EXPECT_EQ(boxes.back().flags, 0x40034u);
  EXPECT_FALSE(rig.host->installed());
  EXPECT_FALSE(rig.store.load());
  EXPECT_EQ(rig.info(), kRemovedText);
  EXPECT_TRUE(eventually([&] { return rig.hub()->closedLocally(); }));

  // A quick reinstall after the halt stays online: the old task takes nothing back.
  rig.installWith("password3");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(rig.host->online());
}

TEST(HostModeWindow, UnreadableSettingsAreKeptUntilTheUserAgrees) {
  Rig rig;
  {
    FakeSecretBox other("another key");
    SettingsStore foreign(rig.places, other);
    ASSERT_FALSE(foreign.save({"123456789", "tok", std::string(32, 'h'), "pw", "https://s", "f"}));
  }
  rig.host->Init();
  EXPECT_EQ(rig.info(), kNotInstalledText);
  EXPECT_EQ(rig.dials(), 0u);
  rig.ui.type(Control::kHostPassword, "password1");
  rig.ui.queueAnswer(kIdNo);
  ASSERT_TRUE(rig.ui.click(Control::kBtnInstall));
  EXPECT_EQ(rig.ui.boxes().back().text, kReplaceUnreadableQuestion);
  EXPECT_FALSE(rig.host->installed());
  EXPECT_EQ(rig.rest.registrations.load(), 0);
  rig.ui.queueAnswer(kIdYes);
  ASSERT_TRUE(rig.ui.click(Control::kBtnInstall));
  EXPECT_TRUE(rig.host->installed());
}

TEST(HostModeText, InstalledForms) {
  EXPECT_EQ(HostMode::installedText("123456789", false, false, ""),
            "Your ID: 123 456 789  (connecting\xE2\x80\xA6)\r\nGive the ID and password to your "
            "technician.");
  EXPECT_EQ(HostMode::installedText("12345", true, true, "09:05"),
            "Your ID: 12345\r\nA technician is connected since 09:05.");
}

}  // namespace
}  // namespace ov
