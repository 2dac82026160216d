// The password, its hash and the challenge proof, and the unattended start with its lease,
// over an in-memory hub and a clock the test moves.

#include <gtest/gtest.h>

#include <set>

#include "base/log.h"
#include "base/text.h"
#include "fake_hub.h"
#include "unattended/auth.h"
#include "unattended/unattended_session.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

using testing::FakeHub;
using testing::ManualTime;

// The known answer the viewer's code gives (tools/viewer/js/auth.js over hash-wasm, pinned in
// the development server's tests too): the key of " Velloq-test 1\n" after trimming, and the
// response to a challenge of bytes 0..31 stamped 1700000000.
constexpr std::string_view kViewerKeyHex =
    "44fc073ff10018c84a15ecdf1131495fa874028088f592e485f11e24c047b497";
constexpr std::string_view kViewerChallenge =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8A8VNlAAAAAA==";
constexpr std::string_view kViewerResponse = "UFTdplCVX55yy1T7XO2dfJevjzjI+w6A2ju6Yzlie14=";
constexpr std::int64_t kStamp = 1700000000;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string zeroTo31() {
  std::string bytes;
  for (int i = 0; i < 32; ++i)
    bytes += static_cast<char>(i);
  return bytes;
}

TEST(Password, HashAndResponseMatchTheViewer) {
  EXPECT_EQ(passwordSalt(), "cVaQXf4DG9EcxKKzkWvsMNZG");
  auto key = hashPassword(std::string(trimSpace(" Velloq-test 1\n")));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hex(*key), kViewerKeyHex);
  EXPECT_EQ(challengeWith(zeroTo31(), kStamp), kViewerChallenge);
  EXPECT_EQ(challengeResponse(kViewerChallenge, *key), kViewerResponse);
  EXPECT_TRUE(verifyChallengeResponse(kViewerChallenge, kViewerResponse, *key, kStamp));
}

TEST(Password, SuggestionsUseTheAlphabetWithoutBias) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string p = generatePassword();
    EXPECT_EQ(p.size(), 8u);
    EXPECT_EQ(p.find_first_not_of(kPasswordAlphabet), std::string::npos) << p;
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 45u);
  // 56 does not divide 256: bytes from 224 up are drawn again instead of folding onto 0..31.
  std::vector<std::uint8_t> bytes = {224, 255, 230, 223};
  size_t next = 0;
  EXPECT_EQ(uniformIndex(56, [&] { return bytes[next++]; }), 223u % 56);
  EXPECT_EQ(next, 4u);
}

TEST(Password, ResponsesRefusedUnlessFreshWellFormedAndRight) {
  const std::string key(32, '\x07');
  const std::string challenge = challengeWith(zeroTo31(), kStamp);
  const std::string right = challengeResponse(challenge, key);
  auto decoded = base64Decode(challenge);
  const std::string overBytes = challengeResponse(*decoded, key);
  std::string flipped = right;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string challenge, response, key;
    std::int64_t now;
    bool ok;
  } cases[] = {
      {"right", challenge, right, key, kStamp, true},
      {"60 s late", challenge, right, key, kStamp + 60, true},
      {"60 s early", challenge, right, key, kStamp - 60, true},
      {"61 s late", challenge, right, key, kStamp + 61, false},
      {"61 s early", challenge, right, key, kStamp - 61, false},
      {"over the decoded bytes", challenge, overBytes, key, kStamp, false},
      {"one character changed", challenge, flipped, key, kStamp, false},
      {"43 characters", challenge, right.substr(0, 43), key, kStamp, false},
      {"45 characters", challenge, right + "=", key, kStamp, false},
      {"44 characters, not Base64", challenge, std::string(44, '*'), key, kStamp, false},
      {"short key", challenge, right, key.substr(1), kStamp, false},
      {"challenge of 39 bytes", base64Encode(decoded->substr(1)), right, key, kStamp, false},
      {"challenge not Base64", "!!", right, key, kStamp, false},
      {"empty", "", "", key, kStamp, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verifyChallengeResponse(c.challenge, c.response, c.key, c.now), c.ok) << c.name;
}

TEST(Lease, RecordsAreCheckedField_by_field) {
  struct Case {
    const char* raw;
    bool ok;
  } cases[] = {
      {R"({"sessionId":"T1","organizationId":0,"lifetimeSeconds":10,"protocolVersion":1})", true},
      {R"({"SESSIONID":"T1","lifetimeSeconds":1,"protocolVersion":1})", true},
      {R"({"sessionId":"t1","organizationId":0,"lifetimeSeconds":5,"protocolVersion":1})", false},
      {R"({"sessionId":"T1","organizationId":0,"lifetimeSeconds":0,"protocolVersion":1})", false},
      {R"({"sessionId":"T1","organizationId":0,"lifetimeSeconds":11,"protocolVersion":1})", false},
      {R"({"sessionId":"T1","organizationId":3,"lifetimeSeconds":5,"protocolVersion":1})", false},
      {R"({"sessionId":"T1","organizationId":0,"lifetimeSeconds":5,"protocolVersion":2})", false},
      {R"({"sessionId":"T1","lifetimeSeconds":"5","protocolVersion":1})", false},
      {"null", false},
      {"", false},
      {"[1]", false},
      {"{", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkLeaseRecord(c.raw, "T1").ok(), c.ok) << c.raw;
}

constexpr const char* kLease =
    R"({"sessionId":"T1","organizationId":0,"lifetimeSeconds":10,"protocolVersion":1})";

// One gate over a scripted hub; the test plays the viewer.
struct GateRig {
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  ManualTime time;
  std::shared_ptr<AttemptPause> pause = std::make_shared<AttemptPause>(
      std::chrono::milliseconds(20), std::chrono::milliseconds(80), &time);
  std::unique_ptr<UnattendedGate> gate;
  static inline const std::string key = std::string(32, '\x05');
  std::atomic<int> webrtc{0};

  // A "password" connection for a host whose hash is `key`.
  static UnattendedStartArgs passwordArgs() { return {true, key, "https://s", "123456789", "tok"}; }

  explicit GateRig(UnattendedStartArgs args = passwordArgs(),
                   Duration responseWait = std::chrono::seconds(5)) {
    hub->replyJson("GetPeerAuthorization", kLease);
    UnattendedTimings t;
    t.time = &time;
    t.responseWait = responseWait;
    t.renewEvery = std::chrono::milliseconds(20);
    t.poll = std::chrono::milliseconds(1);
    gate = std::make_unique<UnattendedGate>(
        hub, "T1", std::move(args),
        [](const UnattendedStartArgs&) -> Result<TurnConfigResponse> {
          return TurnConfigResponse{};
        },
        t, pause);
  }
  ~GateRig() { gate->Stop(); }
  SessionGate::Hooks hooks() {
    SessionGate::Hooks h;
    h.admitted = [this] { return gate->leaseHolds(); };
    h.startWebRTC = [this](const TurnConfigResponse&) {
      ++webrtc;
      return Error();
    };
    return h;
  }
  Error open() { return gate->Open(hooks()); }
  // Opens on a task; answers the challenge with `answer(challenge)`.
  Error openAnswering(const std::function<std::string(const std::string&)>& answer) {
    std::jthread viewer([&] {
      if (!hub->waitCall("SendAuthChallenge")) return;
      std::string challenge;
      (void)json::decode(hub->calls().back().args[1], challenge);
      gate->HandleAuthResponse(answer(challenge));
      gate->HandleAuthResponse("dropped: only one waits");
    });
    return open();
  }
};

TEST(UnattendedStart, RightPasswordReportsSuccessAndStarts) {
  GateRig rig;
  Error e = rig.openAnswering(
      [&](const std::string& challenge) { return challengeResponse(challenge, GateRig::key); });
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(rig.webrtc.load(), 1);
  EXPECT_TRUE(rig.gate->leased());
  auto calls = rig.hub->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "GetPeerAuthorization");
  EXPECT_EQ(calls[1].method, "SendAuthChallenge");
  EXPECT_EQ(rig.hub->count("SendAuthResult"), 1u);
  for (const auto& c : calls)
    if (c.method == "SendAuthResult") {
      EXPECT_EQ(c.args[1] + c.args[2], "truenull");
    }
}

TEST(UnattendedStart, WrongPasswordIsRefusedAndPausesThatTechnician) {
  GateRig rig;
  Error e = rig.openAnswering([](const std::string&) { return std::string(44, 'A'); });
  EXPECT_EQ(e.message(), "invalid credentials");
  EXPECT_EQ(rig.webrtc.load(), 0);
  bool refused = false;
  for (const auto& c : rig.hub->calls())
    if (c.method == "SendAuthResult")
      refused = c.args[1] == "false" && c.args[2] == "\"Invalid credentials.\"";
  EXPECT_TRUE(refused);
  EXPECT_EQ(rig.pause->failures("T1"), 1);
  EXPECT_EQ(rig.pause->left("T1"), std::chrono::milliseconds(20));
  EXPECT_EQ(rig.pause->left("T2"), Duration::zero());
  rig.time.advance(std::chrono::milliseconds(15));
  EXPECT_EQ(rig.pause->left("T1"), std::chrono::milliseconds(5));
}

// The pause after n challenges not answered right: from the unit, doubling, up to the cap.
TEST(AttemptPauses, DoubleUpToTheCap) {
  AttemptPause pause;  // 1 s doubling up to 60 s
  const std::pair<int, int> cases[] = {{0, 0},  {1, 1},  {2, 2},  {3, 4},  {4, 8},
                                       {5, 16}, {6, 32}, {7, 60}, {8, 60}, {64, 60}};
  for (auto [failures, seconds] : cases)
    EXPECT_EQ(pause.pauseAfter(failures), std::chrono::seconds(seconds)) << failures;
  // One technician guessing without a stop gets this many challenges in a day.
  int guesses = 0;
  Duration at = Duration::zero();
  for (int failures = 0; at <= std::chrono::hours(24); ++failures) {
    ++guesses;
    at += pause.pauseAfter(failures + 1);
  }
  EXPECT_EQ(guesses, 1445);
}

// Each technician has a record of their own; a right answer clears it; the one challenged
// longest ago is forgotten when too many are kept.
TEST(AttemptPauses, PerTechnicianAndBounded) {
  ManualTime time;
  AttemptPause pause(std::chrono::seconds(1), std::chrono::seconds(60), &time, 2);
  pause.challenged("A");
  pause.challenged("A");
  time.advance(std::chrono::seconds(1));
  pause.challenged("B");
  EXPECT_EQ(pause.left("A"), std::chrono::seconds(1));
  EXPECT_EQ(pause.left("B"), std::chrono::seconds(1));
  EXPECT_EQ(pause.left("C"), Duration::zero());
  pause.succeeded("B");
  EXPECT_EQ(pause.failures("B"), 0);
  pause.challenged("B");
  time.advance(std::chrono::seconds(1));
  pause.challenged("C");  // A, challenged longest ago, is forgotten
  EXPECT_EQ(pause.failures("A"), 0);
  EXPECT_EQ(pause.failures("B"), 1);
  EXPECT_EQ(pause.failures("C"), 1);
}

// A technician still paused is refused with the usual words before any challenge, and the
// refused try adds nothing to the pause.
TEST(UnattendedStart, APausedTechnicianIsRefusedWithoutAChallenge) {
  GateRig rig;
  rig.pause->challenged("T1");
  EXPECT_EQ(rig.open().message(), "password attempts paused");
  EXPECT_EQ(rig.hub->count("SendAuthChallenge"), 0u);
  ASSERT_EQ(rig.hub->count("SendAuthResult"), 1u);
  EXPECT_EQ(rig.hub->calls().back().args[2], "\"Invalid credentials.\"");
  EXPECT_EQ(rig.pause->failures("T1"), 1);
}

// A response sent before any challenge answers nothing: it is dropped, and the real answer that
// follows the challenge is the one checked.
TEST(UnattendedStart, AResponseBeforeTheChallengeIsDropped) {
  GateRig rig;
  rig.gate->HandleAuthResponse(std::string(44, 'A'));
  Error e = rig.openAnswering(
      [&](const std::string& challenge) { return challengeResponse(challenge, GateRig::key); });
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(rig.webrtc.load(), 1);
  EXPECT_EQ(rig.pause->failures("T1"), 0);
}

TEST(UnattendedStart, EndingsBeforeTheScreenIsShown) {
  {  // no response in time: nothing is told to the viewer, and it counts as a wrong one
    GateRig rig(GateRig::passwordArgs(), std::chrono::seconds(15));
    std::jthread viewer([&] {
      if (!rig.hub->waitCall("SendAuthChallenge")) return;
      rig.time.advance(std::chrono::seconds(15));
    });
    EXPECT_EQ(rig.open().message(), "no authentication response");
    EXPECT_EQ(rig.hub->count("SendAuthResult"), 0u);
    EXPECT_EQ(rig.pause->failures("T1"), 1);
  }
  {  // no hash stored
    GateRig rig({true, "", "", "", ""});
    EXPECT_EQ(rig.open().message(), "no password configured");
    EXPECT_EQ(rig.hub->calls().back().args[2], "\"Host password is not set.\"");
  }
  {  // lease refused: the start ends with the lease error, no challenge
    GateRig rig({false, "", "", "", ""});
    rig.hub->replyJson("GetPeerAuthorization", R"({"sessionId":"T1","lifetimeSeconds":11})");
    EXPECT_EQ(rig.open().message(), "invalid session authorization");
    EXPECT_EQ(rig.hub->count("SendAuthChallenge"), 0u);
  }
  {  // a server without leases: the owner kind starts unleased
    GateRig rig({false, "", "", "", ""});
    rig.hub->replyError("GetPeerAuthorization", "Session DOES NOT Exist");
    EXPECT_FALSE(rig.open());
    EXPECT_FALSE(rig.gate->leased());
    EXPECT_EQ(rig.webrtc.load(), 1);
  }
}

TEST(UnattendedStart, LeaseEndsWhenARenewalDiffersOrTimeRunsOut) {
  GateRig rig({false, "", "", "", ""});
  ASSERT_FALSE(rig.open());
  EXPECT_TRUE(rig.gate->leaseHolds());
  rig.time.advance(std::chrono::seconds(11));  // renewals keep moving it on the moved clock
  EXPECT_TRUE(testing::eventually([&] { return rig.gate->leaseHolds(); }));
  // The same record in another key order is another text: the lease ends.
  rig.hub->replyJson(
      "GetPeerAuthorization",
      R"({"organizationId":0,"sessionId":"T1","lifetimeSeconds":10,"protocolVersion":1})");
  EXPECT_TRUE(testing::eventually([&] { return !rig.gate->leaseHolds(); }));
  EXPECT_EQ(rig.gate->leaseUntil(), 0);
}

}  // namespace
}  // namespace ov
