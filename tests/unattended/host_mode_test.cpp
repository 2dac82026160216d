// HostMode over the in-memory window, a scripted hub, a local REST server, settings in a scratch
// folder and sessions that record what they are asked.

#include <gtest/gtest.h>

#include <dirent.h>

#include <deque>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "fake_hub.h"
#include "frame/config.h"
#include "manual_time.h"
#include "platform/fake/fake_ui.h"
#include "platform/fake/fake_unattended.h"
#include "session/desk.h"
#include "test_servers.h"
#include "unattended/auth.h"
#include "unattended/host_mode.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

// New mappings the allocator may make while a test's loop runs; a leaked thread makes two.
#if defined(__SANITIZE_THREAD__)
#define OV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OV_THREAD_SANITIZER 1
#endif
#endif
#ifdef OV_THREAD_SANITIZER
constexpr size_t kAllocatorMappings = 256;
#else
constexpr size_t kAllocatorMappings = 64;
#endif

using testing::eventually;
using testing::FakeHub;
using testing::ManualTime;
using testing::ScratchDir;
using testing::SimpleRequest;
using testing::TestHttpServer;
using namespace std::chrono_literals;

class RecordingSession final : public RemoteSession {
 public:
  explicit RecordingSession(NewSessionArgs args) : args_(std::move(args)) {
    if (auto* gate = dynamic_cast<UnattendedGate*>(args_.gate.get())) startArgs = gate->startArgs();
  }
  std::int64_t generation() const override { return args_.generation; }
  const std::string& technician() const override { return args_.technician; }
  Error Start() override {
    {
      std::lock_guard lock(mu_);
      ++starts;
      if (!openGate) return startError;
    }
    // The real gate, with the owner's admission and a peer connection that always starts.
    SessionGate::Hooks hooks;
    hooks.admitted = [this] {
      auto owner = args_.owner.lock();
      return owner && owner->sessionAdmitted(*this);
    };
    hooks.startWebRTC = [](const TurnConfigResponse&) { return Error(); };
    return args_.gate->Open(hooks);
  }
  void HandleAuthResponse(std::string response) override {
    if (openGate) args_.gate->HandleAuthResponse(response);
    std::lock_guard lock(mu_);
    responses.push_back(response);
  }
  void HandleAnswer(std::string) override {}
  void HandleRemoteIce(std::string, std::string, int) override {}
  bool sharesClipboard() const override { return args_.allowClipboard; }
  void Close() override {
    ++closes;
    if (openGate && args_.gate) args_.gate->Stop();
  }
  // Reports its own end to the owner from a task of its own, as a session does when the
  // desktop stops sharing or the connection ends.
  void endItself(std::string reason) {
    std::thread([this, reason = std::move(reason)] {
      if (auto owner = args_.owner.lock()) owner->sessionEnded(*this, reason);
    }).join();
  }

  NewSessionArgs args_;
  bool openGate = false;          // Start opens the gate HostMode made
  std::mutex mu_;                 // guards the fields below
  UnattendedStartArgs startArgs;  // what its gate was made with
  std::atomic<int> starts{0};
  std::vector<std::string> responses;
  Error startError;
  std::atomic<int> closes{0};
};

// The REST side: register hands out 12345678N with token tN; the heartbeat answers `beat`.
// While `holdRegister` is set, a registration's answer waits until it is raised.
struct Rest {
  std::atomic<int> registrations{0};
  std::atomic<int> beat{200};
  std::atomic<int> beats{0};
  std::atomic<int> notFound{0};                // heartbeats still to answer 404 before `beat`
  std::atomic<int> registering{0};             // registrations that arrived, answered or not
  std::atomic<Signal*> holdRegister{nullptr};  // owned by the test
  TestHttpServer server{[this](const SimpleRequest& r) {
    if (r.target.find("register") != std::string::npos) {
      ++registering;
      if (Signal* hold = holdRegister.load()) hold->waitFor(10s);
      int n = ++registrations;
      return TestHttpServer::response(200, "OK",
                                      "{\"uniqueId\":\"12345678" + std::to_string(n) +
                                          "\",\"refreshToken\":\"t" + std::to_string(n) + "\"}");
    }
    if (r.target.find("turn-credentials") != std::string::npos)
      return TestHttpServer::response(200, "OK", R"({"iceServers":[],"iceTransportPolicy":"all"})");
    ++beats;
    if (notFound.load() > 0) {
      --notFound;
      return TestHttpServer::response(404, "Not Found", "");
    }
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
  ManualTime clock;  // HostMode's clock: keyring retries wait on it
  std::mutex mu;     // guards hubs, dials and sessions
  std::deque<std::shared_ptr<FakeHub>> hubs;
  std::vector<std::shared_ptr<FakeHub>> dialed;
  std::vector<std::shared_ptr<RecordingSession>> sessions;
  std::atomic<bool> attended{false};
  bool realGates = false;  // sessions open the real gate in Start
  Desk desk;
  std::function<Result<std::string>(std::string_view)> hash = fakeHash;
  std::shared_ptr<HostMode> host;

  explicit Rig(std::function<void(HostModeOptions&)> tune = {}) {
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
    parts.newSession = [this](NewSessionArgs args) -> std::shared_ptr<RemoteSession> {
      auto s = std::make_shared<RecordingSession>(std::move(args));
      s->openGate = realGates;
      std::lock_guard lock(mu);
      sessions.push_back(s);
      return s;
    };
    parts.attendedRunning = [this] { return attended.load() || desk.attendedRunning(); };
    parts.hashPassword = [this](std::string_view password) { return hash(password); };
    parts.suggestPassword = [n = std::make_shared<std::atomic<int>>(0)] {
      return "sugg" + std::to_string(1000 + (*n)++);
    };
    parts.time = &clock;
    HostModeOptions options;
    options.clockPoll = std::chrono::milliseconds(1);
    options.heartbeat = std::chrono::milliseconds(100);
    options.reconnect = std::chrono::milliseconds(100);
    options.keyringRetry = std::chrono::milliseconds(100);
    if (tune) tune(options);
    host = std::make_shared<HostMode>(std::move(parts), options);
    ui.callbacks.onInstall = [this] { host->InstallOrSave(); };
    ui.callbacks.onUninstall = [this] { host->Uninstall(); };
    ui.callbacks.onHostEnd = [this] { host->EndSession(); };
  }
  ~Rig() { host.reset(); }

  // Gives a predictable 32-byte value by padding with '#' or cutting: "password1" becomes its 9
  // characters and 23 '#'. Passwords that share their first 32 bytes would get the same hash, so
  // tests must use ones that differ earlier.
  static Result<std::string> fakeHash(std::string_view password) {
    std::string hash(password);
    hash.resize(32, '#');
    return hash;
  }
  // Returns null until that dial has happened, which lets a polling condition call it before the
  // host has connected. session() below works the same way.
  std::shared_ptr<FakeHub> hub(size_t i = 0) {
    std::lock_guard lock(mu);
    return i < dialed.size() ? dialed[i] : nullptr;
  }
  size_t dials() {
    std::lock_guard lock(mu);
    return dialed.size();
  }
  // Settings as an earlier install left them, pointing at this rig's REST server.
  HostSettings installedBefore() const {
    // ID 123456780 and token t0 are values the REST server does not hand out, as its numbering
    // starts at 1. Seeing 123456781 in the store afterwards therefore proves a new registration.
    return {"123456780", "t0",        std::string(*fakeHash("password1")),
            "password1", rest.base(), "VLW7-0011223344556677"};
  }
  std::shared_ptr<RecordingSession> session(size_t i) {
    std::lock_guard lock(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }
  std::string info() {
    ui.sync();
    return ui.text(Control::kHostInfo);
  }
  // Types, clicks and waits until the host is online. On a second install hub(0) is still the
  // first connection, whose announcement already counts, so the wait for online() is the one that
  // matters. A failed ASSERT here leaves only this helper; the calling test goes on.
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
  // The outer spaces must go and the inner one must stay, so the stored password is "pass word".
  rig.installWith("  pass word  ");
  auto stored = rig.store.load();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->password, "pass word");
  EXPECT_EQ(stored->uniqueId, "123456781");
  EXPECT_TRUE(rig.autostart.present());
  // Hub arguments are raw JSON text, hence the quotes inside the expected string. The announcement
  // must be the first call on the connection.
  EXPECT_EQ(rig.hub()->calls()[0].args[0], "\"123456781\"");
  EXPECT_TRUE(eventually([&] { return rig.info() == kOnline; })) << rig.info();
  EXPECT_EQ(rig.ui.text(Control::kBtnInstall), "Save password");
  EXPECT_TRUE(rig.ui.enabled(Control::kBtnUninstall));
  EXPECT_FALSE(rig.ui.enabled(Control::kBtnHostEnd));
  // Searches the history of texts, because the short-lived "Saving" text has been replaced by now.
  // The three escaped bytes are the UTF-8 ellipsis.
  auto infos = rig.ui.texts(Control::kHostInfo);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Saving\xE2\x80\xA6"), infos.end());
}

TEST(HostModeWindow, PasswordLengthRules) {
  // 128 accented letters of two bytes each make 256 bytes. They must be accepted, which shows that
  // the upper limit counts characters and not bytes.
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
    // A refused password must be caught before saving begins, so the "Saving" text may not appear
    // even briefly.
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
    // The scope ends before more events are fired. HandleAuthResponse takes the same mutex, so
    // holding it any longer would block the delivery of a response.
    std::lock_guard lock(rig.session(0)->mu_);
    EXPECT_TRUE(rig.session(0)->startArgs.passwordAuth);
    EXPECT_EQ(rig.session(0)->startArgs.uniqueId, "123456781");
    EXPECT_EQ(rig.session(0)->startArgs.passwordHash, *Rig::fakeHash("password1"));
    EXPECT_TRUE(rig.session(0)->args_.allowFiles && rig.session(0)->args_.allowClipboard);
    EXPECT_EQ(rig.session(0)->args_.owner.lock().get(), static_cast<SessionOwner*>(rig.host.get()));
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
  // Of these five events only the second reaches the session. It names T1 but lacks the response,
  // which arrives as an empty string; that is why the recorded list is exactly one "". The others
  // name a different technician, carry a non-string ID or have no arguments, and must neither
  // reach the session nor end it.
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
  // The install used registration 1, so the 404 leads to registration 2 and the ID 123456782.
  // Waiting on the same hub object for a second "HostOnline" shows that no new connection was
  // needed.
  rig.rest.notFound = 1;
  ASSERT_TRUE(hub->waitCall("HostOnline", 2));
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

  // The revocation arrives twice, and the checks below must hold after both: the settings and the
  // autostart entry go, while the program copy stays.
  hub->fire("RegistrationRevoked", {});
  hub->fire("RegistrationRevoked", {}, true);
  EXPECT_TRUE(eventually([&] { return rig.info() == kRevokedText; }));
  EXPECT_FALSE(rig.host->installed());
  EXPECT_FALSE(rig.autostart.present());
  EXPECT_FALSE(rig.store.load());
  EXPECT_TRUE(testing::exists(rig.dir.path() + "/data/Ostrane/Velloq/ostrane-velloq"));
  // Three reconnect intervals of 100 ms. A host that still tried to come back would have dialed a
  // second time by now.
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

// However a session ends from its own side (the desktop stopped sharing, the connection or the
// authorization ended), presence goes on over the same hub connection and the next technician
// gets in; an unattended ending never speaks of a support code.
TEST(HostModePresence, ASessionEndedByItsOwnSideLeavesTheHostOnline) {
  const char* const reasons[] = {
      "Screen sharing was stopped on this computer. Get a new code to continue.",
      "The support connection ended. Get a new code to continue.",
      "Support permission ended. Get a new code to continue.",
      "The technician's viewer could not connect. Get a new code to try again.",
  };
  for (const char* reason : reasons) {
    SCOPED_TRACE(reason);
    Rig rig;
    rig.host->Init();
    rig.installWith("password1");
    auto hub = rig.hub();
    ASSERT_TRUE(hub->fire("IncomingAuthorizedConnection", {"\"T1\""}));
    ASSERT_TRUE(eventually([&] { return rig.ui.attentionCount() == 1; }));
    rig.session(0)->endItself(reason);
    EXPECT_FALSE(rig.host->hasSession());
    EXPECT_GE(rig.session(0)->closes.load(), 1);
    EXPECT_TRUE(eventually([&] { return rig.info() == kOnline; }));
    // Several presence passes and heartbeats later: still the one connection, still online.
    const int beats = rig.rest.beats.load();
    ASSERT_TRUE(eventually([&] { return rig.rest.beats.load() >= beats + 2; }));
    EXPECT_FALSE(hub->closedLocally());
    EXPECT_EQ(rig.dials(), 1u);
    EXPECT_TRUE(rig.host->online());
    ASSERT_TRUE(hub->fire("IncomingAuthorizedConnection", {"\"T2\""}));
    ASSERT_TRUE(eventually([&] { return rig.ui.attentionCount() == 2; }));
    EXPECT_TRUE(rig.host->hasSession());
    EXPECT_EQ(unattendedEndText(reason).find("code"), std::string::npos);
  }
}

TEST(HostModeText, EndingsLeaveOutTheSupportCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"Screen sharing was stopped on this computer. Get a new code to continue.",
       "Screen sharing was stopped on this computer."},
      {"The support connection ended. Get a new code to continue.",
       "The support connection ended."},
      {"Support permission ended. Get a new code to continue.", "Support permission ended."},
      {"The technician's viewer could not connect. Get a new code to try again.",
       "The technician's viewer could not connect."},
      // HostMode's own endings carry no code and stay as they are.
      {"The technician disconnected.", "The technician disconnected."},
      {"Password changed.", "Password changed."},
      {"", ""},
  };
  for (const auto& [reason, shown] : cases)
    EXPECT_EQ(unattendedEndText(reason), shown) << reason;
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
  // Read straight after the click, without polling: the new settings must be stored and the
  // session closed once the click has been handled.
  EXPECT_EQ(rig.store.load()->password, "password2");
  EXPECT_EQ(rig.store.load()->passwordHash, *Rig::fakeHash("password2"));
  EXPECT_FALSE(rig.host->hasSession());
  EXPECT_GE(rig.session(0)->closes.load(), 1);

  // The answer is queued before the click because the question comes up while the click is
  // handled. A "no" must leave the install untouched.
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
    // Writes settings under a different key, so the file exists but the rig's own store cannot
    // open it. An Error is true when it holds a failure, so ASSERT_FALSE means the save worked.
    FakeSecretBox other("another key");
    SettingsStore foreign(rig.places, other);
    ASSERT_FALSE(foreign.save({"123456789", "tok", std::string(32, 'h'), "pw", "https://s", "f"}));
  }
  rig.host->Init();
  EXPECT_EQ(rig.info(), kNotInstalledText);
  EXPECT_EQ(rig.dials(), 0u);
  // A wrong key is no keyring that is slow to answer: it is not asked again, and the file stays.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.box.unprotectCalls(), 1);
  EXPECT_TRUE(testing::exists(settingsPath(rig.places)));
  rig.ui.type(Control::kHostPassword, "password1");
  // Declining must stop before anything is sent: the registration count stays 0, so the question
  // has to come ahead of the registration, not just ahead of the save.
  rig.ui.queueAnswer(kIdNo);
  ASSERT_TRUE(rig.ui.click(Control::kBtnInstall));
  EXPECT_EQ(rig.ui.boxes().back().text, kReplaceUnreadableQuestion);
  EXPECT_FALSE(rig.host->installed());
  EXPECT_EQ(rig.rest.registrations.load(), 0);
  rig.ui.queueAnswer(kIdYes);
  ASSERT_TRUE(rig.ui.click(Control::kBtnInstall));
  EXPECT_TRUE(rig.host->installed());
}

// Settings changes take turns, each made on the settings current then: a re-registration
// answered after an uninstall saves nothing, and one answered after a password change keeps the
// new password.
TEST(HostModeSettings, ARegistrationAnsweredLateChangesOnlyTheSettingsOfNow) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> meanwhile;
    bool installed;
  } cases[] = {
      {"uninstall",
       [](Rig& rig) {
         rig.ui.queueAnswer(kIdYes);
         ASSERT_TRUE(rig.ui.click(Control::kBtnUninstall));
       },
       false},
      {"password change",
       [](Rig& rig) {
         rig.ui.type(Control::kHostPassword, "password2");
         ASSERT_TRUE(rig.ui.click(Control::kBtnInstall));
         EXPECT_EQ(rig.store.load()->password, "password2");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Signal hold;
    rig.rest.holdRegister = &hold;
    ASSERT_FALSE(rig.store.save(rig.installedBefore()));
    rig.host->Init();
    ASSERT_TRUE(eventually([&] { return rig.host->online(); }));
    rig.rest.notFound = 1;
    // The request is now at the server with its answer held back, so the change in `meanwhile`
    // surely happens between request and answer. Waiting on `registrations` here would not work,
    // since that rises only after the hold.
    ASSERT_TRUE(eventually([&] { return rig.rest.registering.load() == 1; }));
    c.meanwhile(rig);
    hold.raise();
    ASSERT_TRUE(eventually([&] { return rig.rest.registrations.load() == 1; }));
    if (c.installed) {
      // Compares disk and memory together. The late answer must bring the new ID and token into
      // both, while the password and hash stay those of the change made in between.
      EXPECT_TRUE(eventually([&] {
        auto stored = rig.store.load();
        return stored && stored->uniqueId == "123456781" && rig.host->current() == *stored;
      }));
      auto stored = rig.store.load();
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->password, "password2");
      EXPECT_EQ(stored->passwordHash, *Rig::fakeHash("password2"));
      EXPECT_EQ(stored->refreshToken, "t1");
    } else {
      // There is no event to wait for when nothing should happen, so the host gets time to act on
      // the late answer before the checks.
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(rig.host->installed());
      EXPECT_FALSE(rig.store.load());
      EXPECT_FALSE(testing::exists(settingsPath(rig.places)));
      EXPECT_EQ(rig.info(), kRemovedText);
    }
  }
}

// A password still being hashed when the server removes the PC is not saved afterwards, and the
// window keeps the removal's text.
TEST(HostModeSettings, APasswordHashedDuringARevocationIsNotSaved) {
  Rig rig;
  Signal hashing, release;
  // `hashing` tells the test that the hash has begun and `release` lets it finish, which pins the
  // revocation between the two.
  rig.hash = [&](std::string_view password) {
    hashing.raise();
    release.waitFor(10s);
    return Rig::fakeHash(password);
  };
  ASSERT_FALSE(rig.store.save(rig.installedBefore()));
  rig.host->Init();
  ASSERT_TRUE(eventually([&] { return rig.host->online(); }));
  rig.ui.type(Control::kHostPassword, "password2");
  // Clicked with false because the save is stuck in the hash until this same thread raises
  // `release` further down; waiting for the click to finish here would hold the test up.
  ASSERT_TRUE(rig.ui.click(Control::kBtnInstall, false));
  ASSERT_TRUE(hashing.waitFor(5s));
  rig.hub()->fire("RegistrationRevoked", {});
  ASSERT_TRUE(eventually([&] { return !rig.host->installed(); }));
  release.raise();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(rig.store.load());
  EXPECT_FALSE(rig.host->installed());
  EXPECT_EQ(rig.info(), kRevokedText);
}

// A device the server forgot while the PC was off is refused at "HostOnline": one heartbeat
// tells. A 404 registers again and announces on the same connection; any other answer leaves
// the connection for the next reconnect.
TEST(HostModePresence, ARefusedAnnouncementAsksOneHeartbeat) {
  struct Case {
    int beat;
    bool registers;
  } cases[] = {{404, true}, {200, false}, {503, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beat);
    Rig rig([](HostModeOptions& o) {
      // With both intervals at 10 s, neither the regular heartbeat nor a reconnect should come
      // into play during the test. The single beat and single dial checked at the end then belong
      // to the refused announcement.
      o.heartbeat = 10s;
      o.reconnect = 10s;
    });
    auto hub = std::make_shared<FakeHub>();
    auto announced = std::make_shared<std::atomic<int>>(0);
    // Refuses the first announcement and accepts later ones. The counter is shared, so copies of
    // this reply function still count as one.
    hub->reply("HostOnline", [announced](Duration, const testing::HubCall&) {
      if ((*announced)++ == 0) return Result<json::RawJson>(Error("unknown device"));
      return Result<json::RawJson>(json::RawJson{"null"});
    });
    rig.hubs.push_back(hub);
    rig.rest.beat = c.beat;
    ASSERT_FALSE(rig.store.save(rig.installedBefore()));
    rig.host->Init();
    if (c.registers) {
      ASSERT_TRUE(eventually([&] { return rig.host->online(); }));
      ASSERT_EQ(hub->count("HostOnline"), 2u);
      EXPECT_EQ(hub->calls().back().args[0], "\"123456781\"");
      EXPECT_EQ(hub->calls().back().args[1], "\"t1\"");
      EXPECT_EQ(rig.store.load()->uniqueId, "123456781");
      EXPECT_EQ(rig.rest.registrations.load(), 1);
    } else {
      // Without a 404 the host closes the connection itself and keeps the stored registration, so
      // ID 123456780 survives and no second announcement is sent.
      ASSERT_TRUE(eventually([&] { return hub->closedLocally(); }));
      EXPECT_FALSE(rig.host->online());
      EXPECT_EQ(hub->count("HostOnline"), 1u);
      EXPECT_EQ(rig.rest.registrations.load(), 0);
      EXPECT_EQ(rig.store.load()->uniqueId, "123456780");
    }
    EXPECT_EQ(rig.rest.beats.load(), 1);
    EXPECT_EQ(rig.dials(), 1u);
  }
}

// A re-registration whose save failed is kept in memory, announced, and saved again at each
// heartbeat until it is on disk: a server that rotates tokens would refuse the old one later.
TEST(HostModePresence, AnUnsavedRegistrationIsSavedAtALaterHeartbeat) {
  Rig rig;
  ASSERT_FALSE(rig.store.save(rig.installedBefore()));
  rig.host->Init();
  ASSERT_TRUE(eventually([&] { return rig.host->online(); }));
  auto hub = rig.hub();
  // From here each save fails, while the registration itself still succeeds. Disk and memory drift
  // apart: the store keeps 123456780, the host announces 123456781.
  rig.box.failProtect(Error("no space left on device"));
  rig.rest.notFound = 1;
  ASSERT_TRUE(hub->waitCall("HostOnline", 2));
  EXPECT_EQ(hub->calls().back().args[0], "\"123456781\"");
  EXPECT_EQ(rig.host->current()->refreshToken, "t1");
  // Two further beats give the host the chance to retry while saving still fails, and the old
  // settings must remain readable on disk meanwhile.
  const int beats = rig.rest.beats.load();
  ASSERT_TRUE(eventually([&] { return rig.rest.beats.load() >= beats + 2; }));
  EXPECT_EQ(rig.store.load()->uniqueId, "123456780");
  rig.box.failProtect(Error());
  EXPECT_TRUE(eventually([&] {
    auto stored = rig.store.load();
    return stored && stored->uniqueId == "123456781";
  }));
  EXPECT_EQ(rig.store.load()->refreshToken, "t1");
  EXPECT_EQ(rig.store.load()->password, "password1");
  // Still one registration: the later heartbeat stored the values held in memory and did not ask
  // the server for new ones.
  EXPECT_EQ(rig.rest.registrations.load(), 1);
}

// One technician on the desktop at a time across both modes, through the program's desk:
// approving an attended request ends the unattended session first, and while the attended one
// lives an unattended technician is refused.
TEST(HostModeDesk, OneTechnicianAcrossBothModes) {
  Rig rig;
  rig.desk.setYield([&rig] { rig.host->yieldToAttended(); });
  rig.host->Init();
  rig.installWith("password1");
  auto hub = rig.hub();
  hub->fire("IncomingConnection", {"\"T1\""});
  ASSERT_TRUE(eventually([&] { return rig.session(0) && rig.session(0)->starts == 1; }));
  ASSERT_TRUE(rig.host->hasSession());

  // Wraps a session factory so that calling it first makes the unattended side yield. A
  // shared_ptr<int> is enough as the attended session, since the desk goes by how long the object
  // lives. The next line is checked without polling: the yield must be complete when the factory
  // returns.
  auto attendedSessions = rig.desk.attendedSessions([](int) { return std::make_shared<int>(1); });
  std::shared_ptr<int> attended = attendedSessions(0);
  EXPECT_FALSE(rig.host->hasSession());
  EXPECT_GE(rig.session(0)->closes.load(), 1);
  EXPECT_TRUE(eventually([&] { return rig.info() == kOnline; }));

  hub->fire("IncomingConnection", {"\"T2\""});
  ASSERT_TRUE(hub->waitCall("CloseSession"));
  auto calls = hub->calls();
  auto refusal = std::find_if(calls.begin(), calls.end(),
                              [](const auto& c) { return c.method == "SendAuthResult"; });
  ASSERT_NE(refusal, calls.end());
  EXPECT_EQ(refusal->args[0] + refusal->args[1] + refusal->args[2],
            "\"T2\"false\"Host session limit reached.\"");
  EXPECT_EQ(rig.session(1), nullptr);

  // Once the attended session is gone, and after a start that made none, the next one may come.
  attended.reset();
  // A factory that returns null must not leave the desk marked as busy, or T3 would be refused
  // just as T2 was.
  auto failing = rig.desk.attendedSessions([](int) { return std::shared_ptr<int>(); });
  EXPECT_EQ(failing(0), nullptr);
  EXPECT_FALSE(rig.desk.attendedRunning());
  hub->fire("IncomingConnection", {"\"T3\""});
  EXPECT_TRUE(eventually([&] { return rig.session(1) && rig.session(1)->starts == 1; }));
}

// The threads alive in this process and its memory mappings (a finished thread that nobody
// joined keeps its stack and guard page mapped).
size_t liveThreads() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    ++n;
  return n;
}

// A keyring that stays silent is asked again and again, and a technician who finds the slot
// taken is refused, without a thread left behind for either: after a warm-up, hundreds of
// retries and thousands of refusals leave the threads and mappings where they were.
TEST(HostModeTasks, RetriesAndRefusalsLeaveNoThreadBehind) {
  Rig rig;
  ASSERT_FALSE(rig.store.save(rig.installedBefore()));
  rig.box.failUnprotect(Error("secret service: no answer within 5000 ms"));
  rig.host->Init();
  auto retries = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const int before = rig.box.unprotectCalls();
      ASSERT_TRUE(eventually([&] {
        rig.clock.advance(100ms);
        return rig.box.unprotectCalls() > before;
      }));
    }
  };
  retries(20);
  size_t threads = liveThreads(), maps = mappings();
  retries(300);
  EXPECT_LE(liveThreads(), threads + 1);
  EXPECT_LE(mappings(), maps + 16);
  EXPECT_FALSE(rig.host->installed());

  // The keyring answers: the host comes up, a technician takes the slot, and every other one
  // is told the host is busy.
  rig.box.failUnprotect(Error());
  ASSERT_TRUE(eventually([&] {
    rig.clock.advance(100ms);
    return rig.host->online();
  }));
  auto hub = rig.hub();
  ASSERT_TRUE(hub->fire("IncomingAuthorizedConnection", {"\"T1\""}));
  ASSERT_TRUE(eventually([&] { return rig.host->hasSession(); }));
  size_t fired = 0;
  auto refusals = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(hub->fire("IncomingConnection", {"\"X" + std::to_string(fired++) + "\""}));
      // In steps smaller than the worker's queue, so that each is told.
      if (fired % 8 == 0) {
        ASSERT_TRUE(hub->waitCall("CloseSession", fired));
      }
    }
    ASSERT_TRUE(hub->waitCall("CloseSession", fired));
  };
  refusals(200);
  threads = liveThreads();
  maps = mappings();
  refusals(3000);
  EXPECT_LE(liveThreads(), threads + 1);
  // A thread left behind keeps two mappings (its stack and guard): 6,000 here. The allowance is
  // for the allocator, which maps new regions as the heap's size classes fill (AddressSanitizer's
  // does so more often, and ThreadSanitizer's most: 75 over 3,000 refusals, 92 over 9,000).
  EXPECT_LE(mappings(), maps + kAllocatorMappings);
  EXPECT_EQ(hub->count("SendAuthResult"), fired);
  EXPECT_EQ(rig.session(1), nullptr);
  EXPECT_TRUE(rig.host->hasSession());
}

// The one refusal worker holds a bounded queue: while the hub keeps it waiting, a flood adds no
// thread, the refusals beyond the queue are dropped at once, and the queued ones are told later.
TEST(HostModeTasks, AFloodOfRefusalsIsBounded) {
  Rig rig([](HostModeOptions& o) { o.refusalQueue = 4; });
  ASSERT_FALSE(rig.store.save(rig.installedBefore()));
  rig.host->Init();
  ASSERT_TRUE(eventually([&] { return rig.host->online(); }));
  auto hub = rig.hub();
  Signal release;
  hub->reply("SendAuthResult", [&release](Duration, const testing::HubCall&) {
    release.waitFor(10s);
    return Result<json::RawJson>(json::RawJson{"null"});
  });
  ASSERT_TRUE(hub->fire("IncomingAuthorizedConnection", {"\"T1\""}));
  ASSERT_TRUE(eventually([&] { return rig.host->hasSession(); }));
  ASSERT_TRUE(hub->fire("IncomingConnection", {"\"X0\""}));
  ASSERT_TRUE(hub->waitCall("SendAuthResult"));  // the worker is held by the first
  const size_t threads = liveThreads();
  for (int i = 1; i < 1000; ++i)
    ASSERT_TRUE(hub->fire("IncomingConnection", {"\"X" + std::to_string(i) + "\""}));
  EXPECT_LE(liveThreads(), threads);
  release.raise();
  ASSERT_TRUE(hub->waitCall("CloseSession", 5));
  std::vector<std::string> told;
  for (const auto& c : hub->calls())
    if (c.method == "CloseSession") told.push_back(c.args[0]);
  EXPECT_EQ(told, (std::vector<std::string>{"\"X0\"", "\"X1\"", "\"X2\"", "\"X3\"", "\"X4\""}));
}

// The viewer's side of password connections over the current hub.
struct Technician {
  Rig& rig;
  // The challenges sent so far over `hub`: to whom, and the challenge.
  static std::vector<std::pair<std::string, std::string>> challenges(FakeHub& hub) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : hub.calls())
      if (c.method == "SendAuthChallenge") {
        std::string who, challenge;
        (void)json::decode(c.args[0], who);
        (void)json::decode(c.args[1], challenge);
        out.emplace_back(who, challenge);
      }
    return out;
  }
  // `who` connects and is challenged (the n-th challenge on this hub); the challenge.
  std::string challenged(const std::string& who, size_t n) {
    auto hub = rig.hub(rig.dials() - 1);
    EXPECT_TRUE(hub->fire("IncomingConnection", {"\"" + who + "\""}));
    EXPECT_TRUE(hub->waitCall("SendAuthChallenge", n));
    auto all = challenges(*hub);
    if (all.size() < n) return {};
    EXPECT_EQ(all[n - 1].first, who);
    return all[n - 1].second;
  }
  void answer(const std::string& who, const std::string& challenge, bool right) {
    std::string key = *Rig::fakeHash("password1");
    std::string response = right ? challengeResponse(challenge, key) : std::string(44, 'A');
    rig.hub(rig.dials() - 1)
        ->fire("ReceiveAuthResponse", {"\"" + who + "\"", json::quoteString(response)});
  }
  // `who` connects and is turned away at once with "Invalid credentials." and no challenge.
  void refusedAtOnce(const std::string& who) {
    auto hub = rig.hub(rig.dials() - 1);
    const size_t before = challenges(*hub).size();
    const size_t closes = hub->count("CloseSession");
    EXPECT_TRUE(hub->fire("IncomingConnection", {"\"" + who + "\""}));
    ASSERT_TRUE(hub->waitCall("CloseSession", closes + 1)) << [&] {
      std::string all;
      for (const auto& c : hub->calls())
        all += c.method + (c.args.empty() ? "" : c.args[0]) + " ";
      return all;
    }();
    auto calls = hub->calls();
    auto last = std::find_if(calls.rbegin(), calls.rend(),
                             [](const auto& c) { return c.method == "SendAuthResult"; });
    ASSERT_NE(last, calls.rend());
    EXPECT_EQ(last->args[0] + last->args[1] + last->args[2],
              "\"" + who + "\"false\"Invalid credentials.\"");
    EXPECT_EQ(challenges(*hub).size(), before);
  }
  bool slotFree() {
    return eventually([&] { return !rig.host->hasSession(); });
  }
};

// Wrong and unanswered challenges cost the technician who got them, on every hub connection,
// and nobody else; one who holds the slot without answering loses it after the start limit.
TEST(HostModeGuesses, TheBackOffCostsTheGuesser) {
  struct Case {
    const char* name;
    Duration responseWait;  // the gate's own wait for the answer
    std::function<void(Rig&, Technician&)> play;
  };
  const Case cases[] = {
      {"one technician's wrong guess does not delay another", 15s,
       [](Rig& rig, Technician& t) {
         t.answer("A", t.challenged("A", 1), false);
         ASSERT_TRUE(t.slotFree());
         t.refusedAtOnce("A");
         t.answer("B", t.challenged("B", 2), true);
         EXPECT_TRUE(eventually([&] { return rig.ui.attentionCount() == 1; }));
         EXPECT_TRUE(rig.host->hasSession());
       }},
      {"an unanswered challenge counts as a wrong one", 15s,
       [](Rig& rig, Technician& t) {
         t.challenged("A", 1);
         rig.clock.advance(15s);  // the gate's wait for the answer ends
         ASSERT_TRUE(t.slotFree());
         t.answer("A", t.challenged("A", 2), false);  // the second in a row: 2 s, not 1 s
         ASSERT_TRUE(t.slotFree());
         rig.clock.advance(1s);
         t.refusedAtOnce("A");
         rig.clock.advance(1s);
         t.answer("A", t.challenged("A", 3), true);
         EXPECT_TRUE(eventually([&] { return rig.ui.attentionCount() == 1; }));
       }},
      {"the back-off survives a reconnect of the hub", 15s,
       [](Rig& rig, Technician& t) {
         t.answer("A", t.challenged("A", 1), false);
         ASSERT_TRUE(t.slotFree());
         rig.clock.advance(1s);
         t.answer("A", t.challenged("A", 2), false);  // now 2 s
         ASSERT_TRUE(t.slotFree());
         rig.hub(0)->lose("gone");
         ASSERT_TRUE(eventually([&] { return rig.dials() == 2 && rig.host->online(); }));
         t.refusedAtOnce("A");
         rig.clock.advance(2s);
         t.answer("A", t.challenged("A", 1), true);
         EXPECT_TRUE(eventually([&] { return rig.ui.attentionCount() == 1; }));
       }},
      {"a technician who does not answer frees the slot after the start limit", 10min,
       [](Rig& rig, Technician& t) {
         t.challenged("A", 1);
         auto hub = rig.hub(0);
         hub->fire("IncomingConnection", {"\"B\""});
         ASSERT_TRUE(hub->waitCall("CloseSession"));  // busy
         rig.clock.advance(29s);
         std::this_thread::sleep_for(200ms);  // a presence pass or more sees the moved clock
         EXPECT_TRUE(rig.host->hasSession());
         rig.clock.advance(1s);
         ASSERT_TRUE(t.slotFree());
         t.answer("B", t.challenged("B", 2), true);
         EXPECT_TRUE(eventually([&] { return rig.ui.attentionCount() == 1; }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([&c](HostModeOptions& o) {
      o.gate.responseWait = c.responseWait;
      o.gate.poll = 1ms;
      o.startLimit = 30s;
    });
    rig.realGates = true;
    for (int i = 0; i < 2; ++i) {
      auto hub = std::make_shared<FakeHub>();
      hub->replyError("GetPeerAuthorization", "session does not exist");
      rig.hubs.push_back(hub);
    }
    ASSERT_FALSE(rig.store.save(rig.installedBefore()));
    rig.host->Init();
    ASSERT_TRUE(eventually([&] { return rig.host->online(); }));
    Technician t{rig};
    c.play(rig, t);
  }
}

// A nine-digit ID is split into groups of three, while "12345" is shown as it is. With a
// technician connected, the connection state is left out and the second line gives the start time
// in place of the advice.
TEST(HostModeText, InstalledForms) {
  EXPECT_EQ(HostMode::installedText("123456789", false, false, ""),
            "Your ID: 123 456 789  (connecting\xE2\x80\xA6)\r\nGive the ID and password to your "
            "technician.");
  EXPECT_EQ(HostMode::installedText("12345", true, true, "09:05"),
            "Your ID: 12345\r\nA technician is connected since 09:05.");
}

}  // namespace
}  // namespace ov
