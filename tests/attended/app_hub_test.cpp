// App over a real hub connection to the scripted test server: the code, a request and the
// ending travel as SignalR records.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "attended/app.h"
#include "attended/records.h"
#include "attended/texts.h"
#include "fake_hub.h"
#include "frame/http_client.h"
#include "frame/trust.h"
#include "platform/fake/fake_ui.h"
#include "scripted_hub.h"

namespace ov {
namespace {

using namespace std::chrono;
using testing::eventually;
using testing::HubConn;
using testing::ScriptedHub;
using testing::SessionFactory;

// SignalR's JSON protocol ends every record with this byte, so the raw records sent by these tests
// must carry it.
constexpr char RS = '\x1e';

// Runs the App over a real connection to a local scripted server. The test thread plays the
// server's part: it takes each invocation in order and answers it by hand.
class AppOverHub : public ::testing::Test {
 protected:
  AppOverHub() {
    AppOptions o;
    // A heartbeat would arrive among the invocations and be taken by nextInvocation in place of
    // the expected call.
    o.heartbeatInterval = 1h;  // no beats in these tests
    app = std::make_unique<App>(ui, server.address(), http, sessions.fn(), o);
    App* a = app.get();
    ui.callbacks.onStart = [a] { a->Start(); };
    ui.callbacks.onEnd = [a] { a->End(); };
  }
  ~AppOverHub() override { app.reset(); }

  // The next invocation the host sent, as JSON.
  nlohmann::json nextInvocation() {
    auto record = conn->nextRecord();
    EXPECT_TRUE(record.has_value());
    // A missing record gives an empty JSON value, so the caller's check of the target fails as
    // well and nothing tries to parse absent text.
    return record ? nlohmann::json::parse(*record) : nlohmann::json{};
  }

  // Sends a completion (type 3) with the invocation's own ID, which ties the answer to the call.
  // The result is spliced in as raw JSON, so "null" and a whole object both work.
  void complete(const nlohmann::json& invocation, const std::string& resultJson) {
    std::string id = invocation.value("invocationId", "");
    ASSERT_TRUE(conn->send(R"({"type":3,"invocationId":")" + id + R"(","result":)" + resultJson +
                           "}" + RS));
  }

  // Presses "Get support code" and answers "CreateVelloq" with a code.
  void showCode() {
    // The click is not waited for, because this same thread must go on to accept the connection
    // and answer the call.
    ASSERT_TRUE(ui.click(Control::kBtnStart, /*wait=*/false));
    conn = server.nextConnection();
    ASSERT_TRUE(conn);
    auto create = nextInvocation();
    EXPECT_EQ(create["target"], "CreateVelloq");
    EXPECT_EQ(create["arguments"], nlohmann::json::array());
    complete(create, R"({"code":"K7Q2M9XZ4","expiresAt":")" +
                         formatRfc3339(system_clock::now() + 5min) + R"(","protocolVersion":2})");
    ASSERT_TRUE(eventually([&] {
      ui.sync();
      // The nine characters appear in groups of three: K7Q2M9XZ4 becomes K7Q 2M9 XZ4.
      return ui.text(Control::kCode) == "K7Q 2M9 XZ4";
    }));
  }

  ScriptedHub server;
  HttpClient http{tlsConfig("127.0.0.1")};
  FakeUI ui;
  SessionFactory sessions;
  std::unique_ptr<App> app;
  std::shared_ptr<HubConn> conn;
};

TEST_F(AppOverHub, ShowsTheCodeAndTheRequestThenEnds) {
  showCode();
  // The target is in lower case on purpose here: the app must match method names without regard to
  // case.
  ASSERT_TRUE(conn->send(
      R"({"type":1,"target":"velloqrequested","arguments":[{"requestId":"r1","technicianEmail":"ann@example.com","expiresAt":")" +
      formatRfc3339(system_clock::now() + 45s) + R"("}]})" + RS));
  ASSERT_TRUE(eventually([&] {
    ui.sync();
    return ui.text(Control::kCode) == "Approval required" && ui.enabled(Control::kBtnAllow);
  }));
  EXPECT_NE(ui.text(Control::kRequest).find("ann@example.com"), std::string::npos);

  // Not waited for either, since the EndVelloq call it causes is answered below by this thread.
  ASSERT_TRUE(ui.click(Control::kBtnEnd, /*wait=*/false));
  auto end = nextInvocation();
  EXPECT_EQ(end["target"], "EndVelloq");
  complete(end, "null");
  // The order matters: the close record (type 7) is expected after the answer to EndVelloq, and
  // the connection closes after that.
  auto close = conn->nextRecord();
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(*close, R"({"type":7})");
  EXPECT_TRUE(conn->waitClosed());
  ASSERT_TRUE(eventually([&] {
    ui.sync();
    return ui.text(Control::kStatus) == attended::kUserEnded && ui.enabled(Control::kBtnStart);
  }));
}

TEST_F(AppOverHub, ALostConnectionEndsTheCode) {
  showCode();
  // The connection goes without a close record, so the status must speak of a lost hub and not of
  // an ending by the user.
  conn->drop();
  ASSERT_TRUE(eventually([&] {
    ui.sync();
    return ui.text(Control::kStatus) == attended::kHubLost && ui.enabled(Control::kBtnStart);
  }));
  // These are the UTF-8 bytes of an em dash, shown in place of a code.
  EXPECT_EQ(ui.text(Control::kCode), "\xE2\x80\x94");
}

TEST_F(AppOverHub, AnUnreachableServerIsReported) {
  // The first app goes before the second takes over the window. The callbacks still point to the
  // old one, which is why this test calls Start directly and clicks nothing.
  app.reset();
  // Nothing is expected to listen on port 1 of the loopback address, so the connection attempt
  // fails without leaving the machine.
  app = std::make_unique<App>(ui, "http://127.0.0.1:1", http, sessions.fn());
  app->Start();
  ASSERT_TRUE(ui.sync());
  // rfind with position 0 tests for a prefix. The detail in the parentheses varies, so only the
  // fixed text before it and the closing bracket are checked.
  EXPECT_EQ(ui.text(Control::kStatus)
                .rfind("Could not reach the support server. Check your internet connection and try "
                       "again.\r\n(",
                       0),
            0u);
  EXPECT_EQ(ui.text(Control::kStatus).back(), ')');
  EXPECT_TRUE(ui.enabled(Control::kBtnStart));
}

}  // namespace
}  // namespace ov
