#include "attended/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "attended/records.h"
#include "attended/texts.h"
#include "fake_hub.h"
#include "platform/fake/fake_ui.h"

namespace ov {
namespace {

using namespace std::chrono;
using testing::eventually;
using testing::FakeDialer;
using testing::FakeHub;
using testing::FakeSession;
using testing::HubCall;
using testing::ManualTime;
using testing::SessionFactory;
namespace text = attended;

// What the code control shows while no attempt is running; expectIdleWindow compares against it.
const std::string kTitleDash = "\xE2\x80\x94";

class AppTest : public ::testing::Test {
 protected:
  AppTest() { makeApp(); }
  // The App holds a pointer to the clock and its callbacks run against the fakes, so it has to go
  // while they are still alive.
  ~AppTest() override { app.reset(); }

  // The old App is destroyed before the new one is built, so two never share the window. The
  // window's callbacks capture a raw pointer to the App and must therefore be set again here, or
  // they would still point at the destroyed one.
  void makeApp(AppOptions options = fastOptions()) {
    app.reset();
    options.time = &clock;
    app = std::make_unique<App>(ui, dialer.fn(), sessions.fn(), options);
    App* a = app.get();
    ui.callbacks.onStart = [a] { a->Start(); };
    // Asking for a code takes the same path as the Start button, so both obey the rule that a
    // running attempt is not started twice.
    ui.callbacks.onCodeRequested = [a] { a->Start(); };
    ui.callbacks.onAllow = [a] { a->Approve(); };
    ui.callbacks.onDecline = [a] { a->Decline(); };
    ui.callbacks.onEnd = [a] { a->End(); };
    ui.callbacks.onClose = [a] { a->Close(); };
  }

  static AppOptions fastOptions() {
    AppOptions o;
    o.heartbeatInterval = 20ms;
    o.countdownInterval = 10ms;
    o.heartbeatTimeout = 200ms;
    o.closeTimer = 300ms;
    o.replacedPause = 100ms;
    return o;
  }

  // Gives a timestamp with its JSON quotes already on, so callers must not add their own. It is
  // measured from the manual clock, and a negative offset gives a time that has already passed.
  std::string serverTime(Duration ahead) {
    return "\"" + formatRfc3339(clock.wallNow() + duration_cast<system_clock::duration>(ahead)) +
           "\"";
  }

  // The code is a plain string rather than a number, so tests can pass the wrong length or
  // letters.
  std::string codeJson(const std::string& code = "123456789", int protocol = 2,
                       Duration ahead = 5min) {
    return R"({"code":")" + code + R"(","expiresAt":)" + serverTime(ahead) +
           R"(,"protocolVersion":)" + std::to_string(protocol) + "}";
  }

  // A hub whose heartbeats answer true and whose "CreateVelloq" answers `code`.
  std::shared_ptr<FakeHub> newHub(const std::string& code) {
    auto hub = std::make_shared<FakeHub>();
    hub->replyJson("CreateVelloq", code);
    // This reply keeps an attempt alive; tests that need the heartbeat to fail replace it later.
    hub->replyJson("VelloqHeartbeat", "true");
    return hub;
  }

  // Start, and wait until the window shows the code.
  std::shared_ptr<FakeHub> showCode(int protocol = 2, Duration ahead = 5min) {
    auto hub = newHub(codeJson("123456789", protocol, ahead));
    // The hub must be queued before Start, because Start dials at once and takes what the dialer
    // holds.
    dialer.push(hub);
    app->Start();
    // EXPECT is used here because the fatal ASSERT macros of GoogleTest need a function that
    // returns void. After a failure the helper carries on and still returns the hub.
    EXPECT_TRUE(ui.sync());
    EXPECT_EQ(ui.text(Control::kCode), "123 456 789");
    return hub;
  }

  std::string requestJson(const std::string& id, const std::string& email = "tech@example.com",
                          Duration ahead = 45s) {
    return R"({"requestId":")" + id + R"(","technicianEmail":")" + email + R"(","expiresAt":)" +
           serverTime(ahead) + "}";
  }

  // A fatal failure in here leaves only this helper, not the test that called it. The closing sync
  // lets the window catch up, so callers can read its text directly.
  void request(FakeHub& hub, const std::string& id = "req-1", Duration ahead = 45s) {
    ASSERT_TRUE(hub.fire("VelloqRequested", {requestJson(id, "tech@example.com", ahead)}));
    ASSERT_TRUE(ui.sync());
  }

  // A code, a request and an approval with the given marks; the session is returned.
  std::shared_ptr<FakeSession> approved(std::shared_ptr<FakeHub>& hub, bool clipboard = false,
                                        bool files = false) {
    // The hub is handed back through the reference, since the return value is taken by the
    // session. The boxes have to be marked before Allow is clicked, because approval reads them
    // and then disables them.
    hub = showCode();
    request(*hub);
    if (clipboard) {
      EXPECT_TRUE(ui.toggle(Control::kChkClipboard));
    }
    if (files) {
      EXPECT_TRUE(ui.toggle(Control::kChkFiles));
    }
    hub->replyJson("ApproveVelloqV2", R"("tech-conn-1")");
    EXPECT_TRUE(ui.click(Control::kBtnAllow));
    EXPECT_TRUE(ui.sync());
    auto session = sessions.last();
    EXPECT_TRUE(session);
    return session;
  }

  // Waits until the status line reads `want` and the ending is over.
  bool endsWith(std::string_view want) {
    // The status text alone is not enough: it can already show the final words while the ending is
    // still stuck closing the session. Start being enabled again marks the point where the window
    // and the hub can be checked.
    return eventually([&] {
      ui.sync();
      return ui.text(Control::kStatus) == want && ui.enabled(Control::kBtnStart);
    });
  }

  void expectIdleWindow() {
    EXPECT_EQ(ui.text(Control::kCode), kTitleDash);
    EXPECT_EQ(ui.text(Control::kRequest), "");
    EXPECT_TRUE(ui.enabled(Control::kBtnStart));
    EXPECT_FALSE(ui.enabled(Control::kBtnAllow));
    EXPECT_FALSE(ui.enabled(Control::kBtnDecline));
    EXPECT_FALSE(ui.enabled(Control::kBtnEnd));
    // The boxes come back usable but unmarked, so a permission given in one attempt does not carry
    // over to the next.
    EXPECT_TRUE(ui.enabled(Control::kChkClipboard));
    EXPECT_TRUE(ui.enabled(Control::kChkFiles));
    EXPECT_FALSE(ui.checked(Control::kChkClipboard));
    EXPECT_FALSE(ui.checked(Control::kChkFiles));
  }

  // The hub saw "EndVelloq" and was then closed locally.
  static void expectEnded(const FakeHub& hub) {
    auto m = hub.methods();
    auto end = std::find(m.begin(), m.end(), "EndVelloq");
    ASSERT_NE(end, m.end());
    // The search starts at the EndVelloq entry, so a close recorded before it does not count. The
    // server has to be told before the connection goes.
    EXPECT_EQ(std::find(end, m.end(), "<close>") != m.end(), true);
    EXPECT_TRUE(hub.closedLocally());
  }

  FakeUI ui;
  ManualTime clock;
  FakeDialer dialer;
  // Made sessions pile up here across makeApp calls, so a looping test has to compare counts
  // before and after.
  SessionFactory sessions;
  std::unique_ptr<App> app;
};

// ---- the code ----

TEST_F(AppTest, StartShowsTheCodeInThreeGroupsAndKeepsItAlive) {
  auto hub = showCode(2);
  EXPECT_EQ(ui.text(Control::kStatus), "Tell this code to your technician. It expires in 5:00.");
  // The first status is read from the history, because the code has already replaced it in the
  // window by now.
  EXPECT_EQ(ui.texts(Control::kStatus).front(), "Getting a temporary code…");
  EXPECT_FALSE(ui.enabled(Control::kBtnStart));
  EXPECT_TRUE(ui.enabled(Control::kBtnEnd));
  EXPECT_TRUE(ui.enabled(Control::kChkClipboard));
  EXPECT_TRUE(ui.enabled(Control::kChkFiles));
  // Asked for in lower case on purpose, though the hub fires it as VelloqRequested: the lookup
  // must not depend on case.
  EXPECT_TRUE(hub->hasHandler("velloqrequested"));
  EXPECT_TRUE(hub->hasHandler("VelloqEnded"));
  EXPECT_TRUE(hub->hasHandler("ReceiveSdp"));
  EXPECT_TRUE(hub->hasHandler("ReceiveIce"));
  // The heartbeat beats and moves the lease on to the beat's start plus 10 s.
  ASSERT_TRUE(hub->waitCall("VelloqHeartbeat", 2));
  auto wallNs = duration_cast<nanoseconds>(clock.wallNow().time_since_epoch()).count();
  // Polled because a beat is recorded when it is sent, while the lease moves after its answer. The
  // clock stands still in this test, so the expected value is exact: now plus 10,000,000,000 ns.
  EXPECT_TRUE(eventually([&] { return app->leaseUntil() == wallNs + 10'000'000'000; }));
  EXPECT_EQ(hub->calls().front().method, "CreateVelloq");
  EXPECT_TRUE(hub->calls().front().args.empty());
  EXPECT_TRUE(ui.misuse().empty());
}

TEST_F(AppTest, CountdownStartsFromTheCappedDeadlineAndTicks) {
  struct Case {
    bool request;
    Duration ahead;
    const char* want;
  };
  // A code is capped at ten minutes and a request at one, so 30 minutes shows as 10:00 and 5
  // minutes as 1:00, while 45 seconds is under the cap and stays 0:45. A code expiry that has
  // already passed also gives the full 10:00 instead of ending the attempt.
  const Case cases[] = {
      {false, 30min, "Tell this code to your technician. It expires in 10:00."},
      {false, -1min, "Tell this code to your technician. It expires in 10:00."},
      {true, 45s, "Check that this is the technician you contacted. Answer within 0:45."},
      {true, 5min, "Check that this is the technician you contacted. Answer within 1:00."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    makeApp();
    // Request cases use an ordinary five-minute code, so the request's own deadline is the one
    // being tested.
    auto hub = showCode(2, c.request ? 5min : c.ahead);
    if (c.request) request(*hub, "r", c.ahead);
    EXPECT_EQ(ui.text(Control::kStatus), c.want);
    // The countdown keeps the line current.
    clock.advance(1s);
    // The clock has moved, but the text changes at the next countdown tick, so it is polled.
    EXPECT_TRUE(eventually([&] {
      ui.sync();
      return ui.text(Control::kStatus) != c.want;
    }));
  }
}

// The code starts at the ten-minute cap, and one second later reads 9:59. The request is then
// capped at one minute and takes over the line, so 30 seconds on it reads 0:30 although the code
// itself has more than nine minutes left.
TEST_F(AppTest, CountdownShowsTheSecondsLeft) {
  auto hub = showCode(2, 30min);
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] {
    ui.sync();
    return ui.text(Control::kStatus) == "Tell this code to your technician. It expires in 9:59.";
  }));
  request(*hub, "r", 5min);
  clock.advance(30s);
  EXPECT_TRUE(eventually([&] {
    ui.sync();
    return ui.text(Control::kStatus) ==
           "Check that this is the technician you contacted. Answer within 0:30.";
  }));
}

// Protocol 1 has no way to carry the two permissions, so its boxes are disabled, and they stay
// unmarked in both versions.
TEST_F(AppTest, ProtocolDecidesWhetherTheBoxesCanBeUsed) {
  for (int protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    makeApp();
    auto hub = showCode(protocol);
    EXPECT_EQ(ui.enabled(Control::kChkClipboard), protocol == 2);
    EXPECT_EQ(ui.enabled(Control::kChkFiles), protocol == 2);
    EXPECT_FALSE(ui.checked(Control::kChkClipboard));
    EXPECT_FALSE(ui.checked(Control::kChkFiles));
  }
}

TEST_F(AppTest, UnsupportedCodeOrProtocolEndsTheAttempt) {
  struct Case {
    std::string code;
    int protocol;
  };
  // The codes are one character too short and one too long, and the protocols lie just outside the
  // accepted 1 and 2. Length is what counts, not digits: another test has a code of nine letters
  // accepted.
  const Case cases[] = {{"12345678", 2}, {"1234567890", 2}, {"123456789", 3}, {"123456789", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " v" + std::to_string(c.protocol));
    makeApp();
    auto hub = newHub(codeJson(c.code, c.protocol));
    dialer.push(hub);
    app->Start();
    ASSERT_TRUE(endsWith(text::kUnsupported));
    expectIdleWindow();
    // The server did hand out a code, so it must be told that the code is given up even though the
    // user never saw it.
    expectEnded(*hub);
    // The answer is checked before the heartbeat starts, so a refused code is not kept alive.
    EXPECT_EQ(hub->count("VelloqHeartbeat"), 0u);
  }
}

TEST_F(AppTest, FailuresBeforeTheCodeAreShown) {
  // No hub: the dial error, shortened; nothing to end on the server.
  dialer.pushError("dial tcp 127.0.0.1:1: connection refused");
  app->Start();
  // No hub was ever connected, so there is no ending to wait for and one sync is enough.
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.text(Control::kStatus),
            "Could not reach the support server. Check your internet connection and try "
            "again.\r\n(dial tcp 127.0.0.1:1: connection refused)");
  EXPECT_TRUE(ui.enabled(Control::kBtnStart));
  EXPECT_TRUE(ui.enabled(Control::kChkClipboard));

  // "CreateVelloq" fails: the server's text after its last "HubException: ".
  auto hub = std::make_shared<FakeHub>();
  // Just the part after the marker reaches the user, so "An unexpected error." must not appear in
  // the status below.
  hub->replyError("CreateVelloq", "An unexpected error. HubException: Too many codes");
  dialer.push(hub);
  EXPECT_TRUE(ui.click(Control::kBtnStart));
  ASSERT_TRUE(endsWith("Could not start Velloq. Too many codes"));
  expectEnded(*hub);
  expectIdleWindow();
}

TEST_F(AppTest, SecondStartWhileACodeShowsDoesNothing) {
  auto hub = showCode();
  // The generation numbers the attempts. If it moved here, callbacks of the running attempt would
  // count as outdated and be ignored.
  auto gen = app->generation();
  app->Start();
  ui.callbacks.onCodeRequested();
  EXPECT_EQ(dialer.dials(), 1);
  EXPECT_EQ(app->generation(), gen);
  EXPECT_EQ(hub->count("CreateVelloq"), 1u);
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.text(Control::kCode), "123 456 789");
}

// Covers a dial that finishes after a newer attempt has taken over. Its hub must be closed without
// asking for a code or registering handlers, and the newer attempt must not notice.
TEST_F(AppTest, SlowDialOfAnOutdatedAttemptIsClosed) {
  auto gate = std::make_shared<Signal>();
  // The two hubs answer with different codes, so the window shows which attempt won.
  auto first = newHub(codeJson("AAAAAAAAA"));
  dialer.push(first, gate);
  // Start blocks until its dial returns, so the held attempt needs its own thread.
  std::thread slow([&] { app->Start(); });
  // The second hub may be queued only once the first dial is under way; otherwise the wrong Start
  // could take it.
  ASSERT_TRUE(eventually([&] { return dialer.dials() == 1; }));

  // A second Start while the first is still connecting raises the generation and dials again.
  auto second = newHub(codeJson("BBBBBBBBB"));
  dialer.push(second);
  app->Start();
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.text(Control::kCode), "BBB BBB BBB");

  gate->raise();
  slow.join();
  EXPECT_TRUE(first->closedLocally());
  EXPECT_EQ(first->count("CreateVelloq"), 0u);
  EXPECT_FALSE(first->hasHandler("VelloqRequested"));
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.text(Control::kCode), "BBB BBB BBB");
  EXPECT_FALSE(second->closedLocally());
}

// ---- requests and server calls ----

TEST_F(AppTest, RequestShowsTheAccountAndAsksForAttention) {
  auto hub = showCode();
  // The account name comes from the server and is cut to 200 characters, so 30 of these 230 must
  // not be shown.
  std::string account(230, 'x');
  ASSERT_TRUE(hub->fire("VelloqRequested", {requestJson("req-1", account)}));
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.text(Control::kCode), "Approval required");
  EXPECT_EQ(ui.text(Control::kRequest), "Signed-in account: " + std::string(200, 'x') +
                                            "\r\nAllow this technician to see your screen and "
                                            "control your keyboard and mouse?");
  EXPECT_EQ(ui.text(Control::kStatus),
            "Check that this is the technician you contacted. Answer within 0:45.");
  EXPECT_TRUE(ui.enabled(Control::kBtnAllow));
  EXPECT_TRUE(ui.enabled(Control::kBtnDecline));
  EXPECT_EQ(ui.attentionCount(), 1);

  // Calls that do not decode change nothing.
  ASSERT_TRUE(hub->fire("VelloqRequested", {}));
  ASSERT_TRUE(hub->fire("VelloqRequested", {R"("not a record")"}));
  ASSERT_TRUE(ui.sync());
  // The count is still one, so the two malformed calls neither replaced the request nor called for
  // attention again.
  EXPECT_EQ(ui.attentionCount(), 1);
}

// The arguments of every call of `method`, the first argument of each.
std::vector<std::string> firstArgs(const FakeHub& hub, const std::string& method) {
  std::vector<std::string> out;
  for (const HubCall& c : hub.calls()) {
    if (c.method == method) out.push_back(c.args.at(0));
  }
  return out;
}

TEST_F(AppTest, ALaterRequestReplacesAnUnansweredOne) {
  auto hub = showCode();
  ASSERT_TRUE(hub->fire("VelloqRequested", {requestJson("req-1", "first@example.com", 45s)}));
  ASSERT_TRUE(ui.sync());
  EXPECT_TRUE(ui.enabled(Control::kBtnAllow));
  clock.advance(30s);
  ASSERT_TRUE(hub->fire("VelloqRequested", {requestJson("req-2", "second@example.com", 50s)}));
  ASSERT_TRUE(ui.sync());
  // Shown as a replacement, with the new account, and not yet to be allowed.
  EXPECT_EQ(ui.text(Control::kRequest), text::replacedRequestText("second@example.com"));
  EXPECT_NE(ui.text(Control::kRequest).find("second@example.com"), std::string::npos);
  EXPECT_EQ(ui.text(Control::kStatus),
            "Check that this is the technician you contacted. Answer within 0:50.");
  EXPECT_EQ(ui.attentionCount(), 2);
  EXPECT_FALSE(ui.enabled(Control::kBtnAllow));
  EXPECT_TRUE(ui.enabled(Control::kBtnDecline));
  EXPECT_FALSE(ui.click(Control::kBtnAllow));
  // After the pause it may be allowed, and Allow approves the request on screen.
  ASSERT_TRUE(eventually([&] { return ui.enabled(Control::kBtnAllow); }));
  hub->replyJson("ApproveVelloqV2", R"("tech")");
  EXPECT_TRUE(ui.click(Control::kBtnAllow));
  EXPECT_EQ(firstArgs(*hub, "ApproveVelloqV2"), (std::vector<std::string>{R"("req-2")"}));
}

// The click was made on the first request; the second arrives before the click is acted on.
// Nothing is approved: not the one replaced, and not the one the person has not seen.
TEST_F(AppTest, AClickMeantForAReplacedRequestApprovesNothing) {
  auto hub = showCode();
  hub->replyJson("ApproveVelloqV2", R"("tech")");
  ASSERT_TRUE(hub->fire("VelloqRequested", {requestJson("req-1", "first@example.com")}));
  ASSERT_TRUE(ui.sync());
  App* a = app.get();
  std::function<void()> between = [&] {
    ASSERT_TRUE(hub->fire("VelloqRequested", {requestJson("req-2", "second@example.com")}));
    ASSERT_TRUE(ui.sync());
  };
  ui.callbacks.onAllow = [a, &between] {
    if (between) between();
    a->Approve();
  };
  EXPECT_TRUE(ui.click(Control::kBtnAllow));
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(hub->count("ApproveVelloqV2"), 0u);
  EXPECT_EQ(sessions.last(), nullptr);
  EXPECT_EQ(ui.text(Control::kRequest), text::replacedRequestText("second@example.com"));
  EXPECT_EQ(ui.text(Control::kCode), "Approval required");

  // The new request, once read, is allowed as usual.
  between = nullptr;
  ASSERT_TRUE(eventually([&] { return ui.enabled(Control::kBtnAllow); }));
  EXPECT_TRUE(ui.click(Control::kBtnAllow));
  EXPECT_EQ(firstArgs(*hub, "ApproveVelloqV2"), (std::vector<std::string>{R"("req-2")"}));
}

// A third request while the second is still paused: the pause of the second does not turn
// Allow on for the third early, and the third is the one approved.
TEST_F(AppTest, EachReplacementHasItsOwnPause) {
  makeApp([] {
    AppOptions o = fastOptions();
    o.replacedPause = 1s;
    return o;
  }());
  auto hub = showCode();
  hub->replyJson("ApproveVelloqV2", R"("tech")");
  for (const char* id : {"req-1", "req-2"}) {
    ASSERT_TRUE(hub->fire("VelloqRequested", {requestJson(id, std::string(id) + "@example.com")}));
  }
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(hub->fire("VelloqRequested", {requestJson("req-3", "req-3@example.com")}));
  ASSERT_TRUE(ui.sync());
  std::this_thread::sleep_for(300ms);  // the second's pause is over, the third's is not
  ASSERT_TRUE(ui.sync());
  EXPECT_FALSE(ui.enabled(Control::kBtnAllow));
  EXPECT_EQ(ui.text(Control::kRequest), text::replacedRequestText("req-3@example.com"));
  ASSERT_TRUE(eventually([&] { return ui.enabled(Control::kBtnAllow); }));
  EXPECT_TRUE(ui.click(Control::kBtnAllow));
  EXPECT_EQ(firstArgs(*hub, "ApproveVelloqV2"), (std::vector<std::string>{R"("req-3")"}));
}

TEST_F(AppTest, LateCallsOfAnEndedCodeChangeNothing) {
  auto old = showCode();
  EXPECT_TRUE(ui.click(Control::kBtnEnd));
  ASSERT_TRUE(endsWith(text::kUserEnded));

  // A request queued before the old code ended: the window stays idle.
  ASSERT_TRUE(old->fire("VelloqRequested", {requestJson("late")}, /*late=*/true));
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.text(Control::kStatus), text::kUserEnded);
  EXPECT_FALSE(ui.enabled(Control::kBtnAllow));
  EXPECT_EQ(ui.attentionCount(), 0);

  // A newer code is not touched by the old one's calls or its lost connection.
  auto hub = showCode();
  // Taken after the second code is up, so gen - 1 below stands for an attempt that has already
  // been replaced.
  auto gen = app->generation();
  ASSERT_TRUE(old->fire("VelloqEnded", {R"("old code ended")"}, true));
  ASSERT_TRUE(old->fire("VelloqRequested", {requestJson("late")}, true));
  // Stop acts when the given generation is the current one, so a late caller cannot end a newer
  // attempt.
  app->Stop(gen - 1, "stale");
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(app->generation(), gen);
  EXPECT_EQ(ui.text(Control::kCode), "123 456 789");
  EXPECT_EQ(ui.attentionCount(), 0);
  EXPECT_FALSE(hub->closedLocally());
}

TEST_F(AppTest, ServerEndsTheCode) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The server's reason is shown when it is a string. A missing argument, a number or null falls
  // back to the general text, and the attempt ends all the same.
  const Case cases[] = {
      {{R"("The technician cancelled.")"}, "The technician cancelled."},
      {{}, "Support session ended."},
      {{"42"}, "Support session ended."},
      {{"null"}, "Support session ended."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    makeApp();
    auto hub = showCode();
    request(*hub);
    ASSERT_TRUE(hub->fire("VelloqEnded", c.args));
    ASSERT_TRUE(endsWith(c.want));
    expectEnded(*hub);
    expectIdleWindow();
  }
}

TEST_F(AppTest, LostConnectionEndsTheAttempt) {
  auto hub = showCode();
  hub->lose("read: connection reset by peer");
  ASSERT_TRUE(endsWith(text::kHubLost));
  expectIdleWindow();
  // With the connection gone, just the local close is checked; no EndVelloq is expected to arrive.
  EXPECT_TRUE(hub->closedLocally());
}

TEST_F(AppTest, SdpAndIceReachOnlyTheCurrentSession) {
  auto hub = showCode();
  // No session yet: ignored.
  ASSERT_TRUE(hub->fire("ReceiveSdp", {R"("t")", R"("answer")", R"("v=0")"}));
  ASSERT_TRUE(hub->fire("ReceiveIce", {R"("t")", R"("candidate:1")", R"("0")", "0"}));
  request(*hub);
  hub->replyJson("ApproveVelloqV2", R"("tech")");
  ASSERT_TRUE(ui.click(Control::kBtnAllow));
  auto session = sessions.last();
  ASSERT_TRUE(session);

  // From here on a session exists. The offer is dropped because this side takes answers only, and
  // the call without a type is dropped too.
  ASSERT_TRUE(hub->fire("ReceiveSdp", {R"("t")", R"("offer")", R"("v=0 offer")"}));
  ASSERT_TRUE(hub->fire("ReceiveSdp", {R"("t")", R"("answer")", R"("v=0 answer")"}));
  ASSERT_TRUE(hub->fire("ReceiveSdp", {R"("t")", R"("answer")"}));
  ASSERT_TRUE(hub->fire("ReceiveSdp", {R"("t")"}));
  ASSERT_TRUE(hub->fire("ReceiveIce", {R"("t")", R"("candidate:1 1 udp")", R"("0")", "1"}));
  ASSERT_TRUE(hub->fire("ReceiveIce", {R"("t")", R"("candidate:2")", "null", R"("x")"}));
  ASSERT_TRUE(hub->fire("ReceiveIce", {R"("t")"}));
  // Missing or mistyped fields turn into an empty string or 0 instead of dropping the call. The
  // answer without a body is passed on as an empty one, the candidate with null and "x" gets an
  // empty name and index 0, and the last call has nothing but the index 0.
  EXPECT_EQ(session->events(), (std::vector<std::string>{"start", "answer v=0 answer", "answer ",
                                                         "ice candidate:1 1 udp 0 1",
                                                         "ice candidate:2  0", "ice   0"}));
}

// ---- the heartbeat and the lease ----

TEST_F(AppTest, HeartbeatFailureEndsTheAttempt) {
  struct Case {
    const char* name;
    std::function<void(FakeHub&)> script;
  };
  // An answer of false, no answer body, an error and silence must end the attempt in the same way.
  // The last case takes the 200 ms heartbeat timeout to show.
  const Case cases[] = {
      {"false", [](FakeHub& h) { h.replyJson("VelloqHeartbeat", "false"); }},
      {"empty", [](FakeHub& h) { h.replyJson("VelloqHeartbeat", ""); }},
      {"error", [](FakeHub& h) { h.replyError("VelloqHeartbeat", "HubException: unknown code"); }},
      {"timeout", [](FakeHub& h) { h.replyNever("VelloqHeartbeat"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeApp();
    std::shared_ptr<FakeHub> hub;
    auto session = approved(hub);
    // The hub is switched over after the approval, so the failure hits a running session and not
    // the showing of the code.
    c.script(*hub);
    ASSERT_TRUE(endsWith(text::kPermissionEnded));
    EXPECT_EQ(session->closes(), 1);
    expectEnded(*hub);
    expectIdleWindow();
    // A lease of zero means that nobody is admitted, whatever the clock says.
    EXPECT_EQ(app->leaseUntil(), 0);
  }
}

TEST_F(AppTest, UnusedCodeExpiresAtItsDeadline) {
  auto hub = showCode(2, 30min);
  ASSERT_TRUE(hub->waitCall("VelloqHeartbeat"));
  // The 30-minute expiry is capped at 600 seconds, so 599 is still inside and the further 2
  // seconds pass it.
  clock.advance(599s);
  // One beat may already have been under way when the clock moved. Two more show that the attempt
  // goes on after the jump.
  ASSERT_TRUE(hub->waitCall("VelloqHeartbeat", hub->count("VelloqHeartbeat") + 2));
  EXPECT_TRUE(ui.enabled(Control::kBtnEnd));
  clock.advance(2s);
  ASSERT_TRUE(endsWith(text::kExpired));
  expectEnded(*hub);
}

// The lease must cut off access by itself when the heartbeat is stuck and cannot report a failure.
// The last good beat gives 10 seconds: after 9 the session is still admitted, after 10.5 it is
// not.
TEST_F(AppTest, LeaseRunsOutBeforeTheHeartbeatNotices) {
  AppOptions o = fastOptions();
  o.heartbeatTimeout = 60s;  // the hung beat would notice only much later
  makeApp(o);
  // With the heartbeat hung, the session's own watch is what notices that the lease has run out.
  sessions.onMake([](FakeSession& s) { s.watch(5ms); });
  std::shared_ptr<FakeHub> hub;
  auto session = approved(hub);
  auto gen = session->generation();
  // Every beat from now on hangs, as a blocked write would.
  auto release = std::make_shared<Signal>();
  // The lambda holds the signal by shared pointer, so it stays valid for a beat still waiting in
  // it.
  hub->reply("VelloqHeartbeat", [release](Duration, const HubCall&) -> Result<json::RawJson> {
    release->wait();
    return json::RawJson{"true"};
  });
  size_t beats = hub->count("VelloqHeartbeat");
  ASSERT_TRUE(hub->waitCall("VelloqHeartbeat", beats + 1));
  EXPECT_TRUE(app->Admitted(gen));
  clock.advance(9s);
  EXPECT_TRUE(app->Admitted(gen));
  clock.advance(1500ms);
  ASSERT_TRUE(endsWith(text::kPermissionEnded));
  EXPECT_FALSE(app->Admitted(gen));
  EXPECT_EQ(session->closes(), 1);
  // The ending sends "EndVelloq" while the beat still hangs.
  EXPECT_EQ(hub->count("EndVelloq"), 1u);
  // Lets the hung beat return, so that its thread can finish and the App can be destroyed.
  release->raise();
}

TEST_F(AppTest, SessionEndsAfterFourHours) {
  std::shared_ptr<FakeHub> hub;
  auto session = approved(hub);
  auto gen = session->generation();
  EXPECT_TRUE(app->Admitted(gen));
  clock.advance(4h - 1s);
  // Beats go on succeeding and move the lease with the clock.
  ASSERT_TRUE(hub->waitCall("VelloqHeartbeat", hub->count("VelloqHeartbeat") + 2));
  // The jump is far longer than the 10-second lease, so the session is refused until a beat
  // started after the jump has renewed it.
  EXPECT_TRUE(eventually([&] { return app->Admitted(gen); }));
  clock.advance(2s);
  // Checked at once and without polling: Admitted applies the four-hour limit itself. The lease
  // renewed just before still has about 8 seconds, so the refusal comes from the limit.
  EXPECT_FALSE(app->Admitted(gen));
  ASSERT_TRUE(endsWith(text::kExpired));
  EXPECT_EQ(session->closes(), 1);
}

// ---- the answer ----

TEST_F(AppTest, ApprovalUsesTheProtocolAndTheChosenPermissions) {
  struct Case {
    int protocol;
    bool clipboard, files;
    const char* method;
    std::vector<std::string> args;
    const char* status;
    bool desktopClipboard = true;  // false: the desktop grants no clipboard (the portal's way)
  };
  const Case cases[] = {
      {2,
       true,
       false,
       "ApproveVelloqV2",
       {R"("req-1")", "true", R"({"protocolVersion":2,"clipboard":true,"files":false})"},
       "Copy and paste: allowed. Files: denied."},
      {2,
       false,
       true,
       "ApproveVelloqV2",
       {R"("req-1")", "true", R"({"protocolVersion":2,"clipboard":false,"files":true})"},
       "Copy and paste: denied. Files: allowed."},
      {1,
       true,
       true,
       "ApproveVelloq",
       {R"("req-1")", "true"},
       "Copy and paste: denied. Files: denied."},
      // Ticked, but the desktop gave no clipboard: the window says what the viewer is told.
      {2,
       true,
       true,
       "ApproveVelloqV2",
       {R"("req-1")", "true", R"({"protocolVersion":2,"clipboard":true,"files":true})"},
       "Copy and paste: denied. Files: allowed.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + std::string(" ") + c.status);
    makeApp();
    sessions.onMake([granted = c.desktopClipboard](FakeSession& s) {
      if (!granted) s.denyClipboard();
    });
    auto hub = showCode(c.protocol);
    request(*hub);
    if (c.protocol == 1) {
      // The boxes are disabled; mark them on the UI thread as a stray message could.
      ui.Post([this] {
        ui.SetChecked(Control::kChkClipboard, true);
        ui.SetChecked(Control::kChkFiles, true);
      });
    } else {
      if (c.clipboard) {
        ASSERT_TRUE(ui.toggle(Control::kChkClipboard));
      }
      if (c.files) {
        ASSERT_TRUE(ui.toggle(Control::kChkFiles));
      }
    }
    hub->replyJson(c.method, R"("tech-conn-7")");
    ASSERT_TRUE(ui.click(Control::kBtnAllow));
    ASSERT_TRUE(ui.sync());

    std::vector<HubCall> approvals;
    for (const HubCall& call : hub->calls()) {
      if (call.method.rfind("ApproveVelloq", 0) == 0) approvals.push_back(call);
    }
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].method, c.method);
    EXPECT_EQ(approvals[0].args, c.args);

    auto session = sessions.last();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->args().technician, "tech-conn-7");
    EXPECT_EQ(session->args().generation, app->generation());
    EXPECT_EQ(session->args().owner.lock().get(), static_cast<SessionOwner*>(app.get()));
    EXPECT_EQ(session->args().gate, nullptr);
    EXPECT_EQ(session->args().hub.get(), hub.get());
    EXPECT_EQ(session->args().allowClipboard, c.protocol == 2 && c.clipboard);
    EXPECT_EQ(session->args().allowFiles, c.protocol == 2 && c.files);
    EXPECT_EQ(session->starts(), 1);

    EXPECT_EQ(ui.text(Control::kCode), "Sharing with technician");
    EXPECT_EQ(ui.text(Control::kRequest), "");
    const std::string status = "Your screen is shared and the technician can control it. " +
                               std::string(c.status) +
                               " Choose End session to stop access at any time.";
    EXPECT_TRUE(eventually([&] { return ui.sync() && ui.text(Control::kStatus) == status; }))
        << ui.text(Control::kStatus);
    EXPECT_FALSE(ui.enabled(Control::kBtnAllow));
    EXPECT_FALSE(ui.enabled(Control::kBtnDecline));
    EXPECT_FALSE(ui.enabled(Control::kChkClipboard));
    EXPECT_FALSE(ui.enabled(Control::kChkFiles));
    EXPECT_TRUE(ui.enabled(Control::kBtnEnd));
    EXPECT_TRUE(app->Admitted(session->generation()));
    auto wallNs = duration_cast<nanoseconds>(clock.wallNow().time_since_epoch()).count();
    EXPECT_EQ(app->leaseUntil(), wallNs + 10'000'000'000);
    EXPECT_TRUE(ui.misuse().empty());
  }
}

TEST_F(AppTest, FailedApprovalOrSessionStartEndsTheAttempt) {
  struct Case {
    const char* name;
    std::function<void(FakeHub&)> script;
    bool failStart;
    int sessionsMade;
  };
  // An empty or null connection id counts as a failure just like an error, and no session may be
  // made for it. In the last case the approval works and the session is made but cannot start.
  const Case cases[] = {
      {"empty answer", [](FakeHub& h) { h.replyJson("ApproveVelloqV2", R"("")"); }, false, 0},
      {"null answer", [](FakeHub& h) { h.replyJson("ApproveVelloqV2", "null"); }, false, 0},
      {"no result", [](FakeHub&) {}, false, 0},
      {"error", [](FakeHub& h) { h.replyError("ApproveVelloqV2", "HubException: gone"); }, false,
       0},
      {"start fails", [](FakeHub& h) { h.replyJson("ApproveVelloqV2", R"("tech")"); }, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeApp();
    if (c.failStart) {
      sessions.onMake([](FakeSession& s) { s.failStart("VelloqTurnConfig: deadline exceeded"); });
    } else {
      // The factory outlives makeApp, so a hook set for one case would otherwise act on the next.
      sessions.onMake(nullptr);
    }
    size_t before = sessions.made().size();
    auto hub = showCode();
    request(*hub);
    c.script(*hub);
    ASSERT_TRUE(ui.click(Control::kBtnAllow));
    ASSERT_TRUE(endsWith(text::kApproveFailed));
    EXPECT_EQ(sessions.made().size() - before, static_cast<size_t>(c.sessionsMade));
    if (c.sessionsMade) {
      // A session that failed to start must still be closed, and just once.
      EXPECT_EQ(sessions.last()->closes(), 1);
    }
    expectEnded(*hub);
    expectIdleWindow();
  }
}

TEST_F(AppTest, DoubleAllowApprovesOnce) {
  auto hub = showCode();
  request(*hub);
  auto release = std::make_shared<Signal>();
  hub->reply("ApproveVelloqV2", [release](Duration, const HubCall&) -> Result<json::RawJson> {
    release->wait();
    return json::RawJson{R"("tech")"};
  });
  std::thread first([&] { app->Approve(); });
  // The first Approve is now inside the server call. The second one finds nothing because the
  // pending request is taken before that call, not after its answer.
  ASSERT_TRUE(hub->waitCall("ApproveVelloqV2"));
  app->Approve();  // finds no pending request
  release->raise();
  first.join();
  EXPECT_EQ(hub->count("ApproveVelloqV2"), 1u);
  EXPECT_EQ(sessions.made().size(), 1u);
}

TEST_F(AppTest, AllowAfterTheRequestDeadlineDoesNothing) {
  auto hub = showCode();
  request(*hub, "req-1", 45s);
  clock.advance(46s);
  // Called directly, since the countdown may already have disabled the button. Approve has to
  // check the deadline itself and not rely on a tick having come first: 46 seconds are past the 45
  // allowed.
  app->Approve();
  EXPECT_EQ(hub->count("ApproveVelloqV2"), 0u);
  EXPECT_TRUE(sessions.made().empty());
  ASSERT_TRUE(endsWith(text::kExpired));
}

TEST_F(AppTest, DeclineRefusesAndEndsTheCode) {
  auto hub = showCode();
  request(*hub, "req-9");
  // The refusal is sent through the older call even with protocol 2, as it has no permissions to
  // carry. Its failure must not change the outcome for the user.
  hub->replyError("ApproveVelloq", "ignored");
  ASSERT_TRUE(ui.click(Control::kBtnDecline));
  ASSERT_TRUE(endsWith(text::kDeclined));
  ASSERT_EQ(hub->count("ApproveVelloq"), 1u);
  for (const HubCall& c : hub->calls()) {
    if (c.method == "ApproveVelloq") {
      EXPECT_EQ(c.args, (std::vector<std::string>{R"("req-9")", "false"}));
    }
  }
  expectEnded(*hub);
  expectIdleWindow();
  EXPECT_TRUE(sessions.made().empty());
}

TEST_F(AppTest, EndStopsTheCodeOrTheSession) {
  {
    auto hub = showCode();
    ASSERT_TRUE(ui.click(Control::kBtnEnd));
    // Spelled out here, while the second half uses the constant, so a change of the wording is
    // noticed.
    ASSERT_TRUE(endsWith("Session ended. Get a new code to start again."));
    expectEnded(*hub);
    expectIdleWindow();
  }
  {
    std::shared_ptr<FakeHub> hub;
    auto session = approved(hub);
    ASSERT_TRUE(ui.click(Control::kBtnEnd));
    ASSERT_TRUE(endsWith(text::kUserEnded));
    EXPECT_EQ(session->closes(), 1);
    EXPECT_FALSE(app->Admitted(session->generation()));
    expectEnded(*hub);
    expectIdleWindow();
    // A new code can be had again.
    auto again = newHub(codeJson("987654321"));
    dialer.push(again);
    ASSERT_TRUE(ui.click(Control::kBtnStart));
    ASSERT_TRUE(ui.sync());
    EXPECT_EQ(ui.text(Control::kCode), "987 654 321");
  }
}

// ---- the session's owner ----

TEST_F(AppTest, SessionReachesBackThroughItsOwner) {
  std::shared_ptr<FakeHub> hub;
  auto session = approved(hub);
  // Calls go through the interface a session would use, not through App's own methods.
  SessionOwner& owner = *app;
  EXPECT_TRUE(owner.sessionAdmitted(*session));
  owner.sessionNotice("Received report.pdf");
  ASSERT_TRUE(ui.sync());
  EXPECT_EQ(ui.text(Control::kRequest), "Received report.pdf");

  // An older session's end changes nothing; the current one's ends the attempt.
  FakeSession stale(NewSessionArgs{{}, nullptr, session->generation() - 1, "old"});
  owner.sessionEnded(stale, "old reason");
  EXPECT_FALSE(owner.sessionAdmitted(stale));
  EXPECT_TRUE(owner.sessionAdmitted(*session));
  owner.sessionEnded(*session, "The support connection ended. Get a new code to continue.");
  ASSERT_TRUE(endsWith("The support connection ended. Get a new code to continue."));
  EXPECT_EQ(session->closes(), 1);
  EXPECT_FALSE(owner.sessionAdmitted(*session));
}

// ---- quitting ----

TEST_F(AppTest, CloseWhileIdleDestroysTheWindowAtOnce) {
  // There is neither a hub nor a session here, so nothing has to be ended before the window goes.
  ui.close(/*wait=*/true);
  EXPECT_TRUE(ui.waitDestroyed(1s));
  EXPECT_EQ(dialer.dials(), 0);
}

TEST_F(AppTest, CloseWhileRunningEndsEverythingThenDestroys) {
  std::shared_ptr<FakeHub> hub;
  auto session = approved(hub);
  ui.close(true);
  EXPECT_TRUE(ui.waitDestroyed(5s));
  // Checked without polling once the window is gone: by then the ending has run to its end.
  EXPECT_EQ(session->closes(), 1);
  expectEnded(*hub);
  app->Close();  // a second close does nothing
}

TEST_F(AppTest, CloseDestroysTheWindowEvenWhenTheEndingHangs) {
  auto hub = showCode();
  auto release = std::make_shared<Signal>();
  // Holding the server's answer blocks the ending, which leaves the close timer to destroy the
  // window.
  hub->reply("EndVelloq", [release](Duration, const HubCall&) -> Result<json::RawJson> {
    release->wait();
    return json::RawJson{};
  });
  std::thread closer([&] { app->Close(); });
  EXPECT_TRUE(ui.waitDestroyed(5s));  // by the 300 ms timer
  // The hub being open still proves that the timer destroyed the window, not a finished ending.
  EXPECT_FALSE(hub->closedLocally());
  release->raise();
  closer.join();
  // The ending is delayed, not given up: once the answer comes it goes on and closes the hub.
  EXPECT_TRUE(hub->closedLocally());
}

// ---- the desktop gone ----

TEST_F(AppTest, AbandonTellsTheServerWithoutWaitingForTheDesktop) {
  struct Case {
    std::string name;
    bool session;          // a session runs, whose own ending is stuck
    bool endNeverAnswers;  // "EndVelloq" gets no answer
    bool stopStuck;        // "End session" was clicked and its ending is stuck in the session
  };
  // The cases go from no session at all to an End already stuck inside the session. Abandon must
  // return and reach the server in each of them.
  const Case cases[] = {{"a code shown", false, false, false},
                        {"a session whose ending is stuck", true, false, false},
                        {"a session and a server that does not answer", true, true, false},
                        {"an ending stuck in the session", true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeApp();
    auto gate = std::make_shared<Signal>();
    // Closing the session blocks until the gate is raised, which stands for a desktop that no
    // longer responds.
    sessions.onMake([gate](FakeSession& s) { s.holdClose(gate); });
    std::shared_ptr<FakeHub> hub;
    std::shared_ptr<FakeSession> session;
    if (c.session) {
      session = approved(hub);
    } else {
      hub = showCode();
    }
    if (c.endNeverAnswers) hub->replyNever("EndVelloq");
    std::thread ending;
    if (c.stopStuck) {
      ending = std::thread([&] { app->End(); });
      // The status changes before the session is closed, so seeing it means that End has begun and
      // is now held at the gate.
      ASSERT_TRUE(eventually([&] {
        ui.sync();
        return ui.text(Control::kStatus) == text::kUserEnded;
      }));
    }
    // Read after a stuck End has begun, so the change checked below comes from Abandon itself.
    const std::int64_t gen = app->generation();

    auto abandoned = std::async(std::launch::async, [&] { app->Abandon(300ms); });
    // The gate is still down, so returning in time shows that Abandon did not wait for the session
    // to close.
    ASSERT_EQ(abandoned.wait_for(5s), std::future_status::ready);

    auto calls = hub->calls();
    auto at = [&](const std::string& method) {
      return std::find_if(calls.begin(), calls.end(),
                          [&](const HubCall& h) { return h.method == method; });
    };
    ASSERT_NE(at("EndVelloq"), calls.end());
    EXPECT_TRUE(hub->closedLocally());
    if (c.session) {
      ASSERT_NE(at("CloseSession"), calls.end());
      EXPECT_EQ(at("CloseSession")->args, (std::vector<std::string>{"\"tech-conn-1\""}));
      // Both iterators point into the local copy of the calls, so comparing them compares the
      // order of sending: the technician's connection is closed before the code is ended.
      EXPECT_LT(at("CloseSession"), at("EndVelloq"));
      EXPECT_FALSE(app->Admitted(session->generation()));
    } else {
      // Without an approval there is no technician's connection to close.
      EXPECT_EQ(at("CloseSession"), calls.end());
    }
    EXPECT_NE(app->generation(), gen);  // late callbacks of the attempt do nothing
    // Raised after the checks, so that the held close can finish and the thread in End can be
    // joined.
    gate->raise();
    if (ending.joinable()) ending.join();
    if (session) {
      EXPECT_TRUE(eventually([&] { return session->closes() >= 1; }));
    }
  }
}

TEST_F(AppTest, CloseWhileConnectingDestroysAtOnce) {
  auto gate = std::make_shared<Signal>();
  auto hub = newHub(codeJson("123456789"));
  dialer.push(hub, gate);
  std::thread starting([&] { app->Start(); });
  ASSERT_TRUE(eventually([&] { return dialer.dials() == 1; }));
  // Close must not wait for the dial, which is still held at the gate.
  app->Close();
  EXPECT_TRUE(ui.waitDestroyed(1s));
  gate->raise();
  // Start is still running inside the App, so its thread has to end before the fixture destroys
  // it.
  starting.join();
}

}  // namespace
}  // namespace ov
