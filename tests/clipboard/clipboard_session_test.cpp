// The clipboard service inside a session: made with the approval's two permissions, started
// when "clipboard" opens, fed that channel, stopped on close, and announced in the host
// configuration only when it really runs.

#include <gtest/gtest.h>

#include "clipboard/clipboard_sync.h"
#include "clipboard_harness.h"
#include "platform/fake/fake_peer.h"
#include "session/session.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

class QuietHub final : public Signaler {
 public:
  Error Send(std::string_view, HubArgs) override { return {}; }
  // The TURN query needs an object, so it gets one with an empty server list. Any other method is
  // answered with a bare true.
  Result<json::RawJson> InvokeTimeoutRaw(Duration, std::string_view method, HubArgs) override {
    if (method == "VelloqTurnConfig") return json::RawJson{R"({"iceServers":[]})"};
    return json::RawJson{"true"};
  }
};

class AdmittingOwner final : public SessionOwner {
 public:
  // Admission is never what blocks the clipboard here, so the tests vary just the permission and
  // the wiring.
  bool sessionAdmitted(const RemoteSession&) override { return true; }
  void sessionEnded(const RemoteSession&, std::string_view) override {}
  void sessionNotice(std::string_view) override {}
};

struct SessionRig {
  // allowClip is the approval's permission; wired decides whether the session gets a service
  // factory at all.
  explicit SessionRig(bool allowClip, bool wired = true) {
    SessionOptions o;
    o.peers = &peers;
    if (wired) {
      o.services = [this](const SessionLink& link) {
        ClipboardTiming timing;
        // With a 5 ms poll, the 50 and 100 ms sleeps in the tests span many polls.
        timing.poll = 5ms;
        SessionServices services;
        // Both permissions are read from the link, so the tests also cover the session handing the
        // approval on.
        services.clipboard = std::make_unique<ClipboardSync>(clipboard, link, link.allowClip,
                                                             link.allowFiles, timing);
        return services;
      };
    }
    session = NewSession(
        {owner, std::make_shared<QuietHub>(), 1, "tech", false, allowClip, nullptr}, std::move(o));
    // A true Error means failure. The peer connection is fetched after Start, and opening its
    // channels then lets the clipboard service begin.
    EXPECT_FALSE(session->Start());
    pc = peers.last();
    for (auto label : kChannelLabels)
      pc->channel(label)->open();
  }
  // Closing here ends the session while the fakes it uses are still alive, as members are
  // destroyed after this body.
  ~SessionRig() { session->Close(); }

  fake::FakeDataStream& stream(std::string_view label) { return *pc->channel(label)->stream(); }
  std::string hostConfig() {
    auto ack = stream("ack").written();
    return ack.empty() ? "" : ack[0];
  }

  std::shared_ptr<AdmittingOwner> owner = std::make_shared<AdmittingOwner>();
  fake::FakePeerFactory peers;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<Session> session;
  std::shared_ptr<fake::FakePeerConnection> pc;
};

TEST(ClipboardInSession, TextMovesBothWaysWhileAllowedAndStopsOnClose) {
  SessionRig rig(true);
  EXPECT_NE(rig.hostConfig().find(R"(\"Clipboard\":true)"), std::string::npos) << rig.hostConfig();
  json::OrderedJson r;
  r["Text"] = "from the viewer";
  rig.stream("clipboard").deliver(wrap(msg::kClipboardText, r));
  for (int i = 0; i < 400 && rig.clipboard->text() != "from the viewer"; i++)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.clipboard->text(), "from the viewer");

  ASSERT_TRUE(rig.clipboard->waitPolls(2)) << "the watcher runs once the channel is open";
  rig.clipboard->copyText("from the host");
  ASSERT_TRUE(rig.stream("clipboard").waitWritten(1, 10000ms));
  EXPECT_EQ(testing::textsOf(rig.stream("clipboard").written()),
            std::vector<std::string>{"from the host"});

  rig.session->Close();
  rig.clipboard->copyText("after the end");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.stream("clipboard").written().size(), 1u);
}

TEST(ClipboardInSession, DeniedOrUnwiredClipboardIsAnnouncedOffAndNothingMoves) {
  for (bool wired : {true, false}) {
    SCOPED_TRACE(wired);
    // Exactly one condition is missing in each round: wired without permission, then permitted
    // without a service.
    SessionRig rig(!wired ? true : false, wired);
    EXPECT_NE(rig.hostConfig().find(R"(\"Clipboard\":false)"), std::string::npos)
        << rig.hostConfig();
    json::OrderedJson r;
    r["Text"] = "from the viewer";
    rig.stream("clipboard").deliver(wrap(msg::kClipboardText, r));
    std::this_thread::sleep_for(50ms);
    rig.clipboard->copyText("from the host");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.clipboard->text(), "from the host");
    EXPECT_TRUE(rig.stream("clipboard").written().empty());
  }
}

}  // namespace
}  // namespace ov
