#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "base/log.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_peer.h"
#include "session/held_input.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using fake::FakePeerConnection;
using fake::FakePeerFactory;

// An upper bound for waits that should succeed. A passing wait returns as soon as its condition
// holds, so the generous value costs time just when something has failed.
constexpr auto kWait = 5000ms;

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = kWait) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, for a condition that came true during the final 2 ms sleep
  // or when the limit was zero to begin with.
  return cond();
}

// ---- a hub that records every call ----

struct HubCall {
  std::string method;
  std::vector<std::string> args;  // each argument's JSON text
  // True for a call through InvokeTimeoutRaw, which expects a result, and false for one through
  // Send. Tests use it to check which of the two ways the session chose.
  bool invoked = false;
};

// Answers the session's hub calls from three maps keyed by method name. An invoked call is
// recorded first, then its hook runs, then an entry in errors beats one in results, and a method
// with neither gets the JSON value true. A test therefore arranges just the methods it cares
// about.
class FakeSignaler final : public Signaler {
 public:
  Error Send(std::string_view method, HubArgs args) override {
    record(method, args, false);
    return {};
  }

  Result<json::RawJson> InvokeTimeoutRaw(Duration, std::string_view method, HubArgs args) override {
    record(method, args, true);
    std::function<void()> hook;
    {
      // The hook is copied out under the lock and run after it is released. A hook may call
      // callsOf, as the "RelaySdp" one does, and that takes the same non-recursive mutex; running
      // it in here would deadlock.
      std::lock_guard lock(mu_);
      if (auto it = hooks.find(std::string(method)); it != hooks.end()) hook = it->second;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (auto it = errors.find(std::string(method)); it != errors.end()) return it->second;
    if (auto it = results.find(std::string(method)); it != results.end()) {
      return json::RawJson{it->second};
    }
    return json::RawJson{"true"};
  }

  // Returns a copy, so the caller can walk the list while other threads go on recording.
  std::vector<HubCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<HubCall> callsOf(std::string_view method) const {
    std::vector<HubCall> out;
    for (auto& c : calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

  // Set before the session runs.
  std::map<std::string, std::string> results;  // method -> raw JSON result
  std::map<std::string, Error> errors;         // method -> error
  std::map<std::string, std::function<void()>> hooks;

 private:
  // The arguments are turned into JSON text before the lock is taken, so the mutex is held just
  // for the append. A string argument keeps its quotes in this form, which is why tests compare
  // with "tech-1" in quotes.
  void record(std::string_view method, const HubArgs& args, bool invoked) {
    HubCall c{std::string(method), {}, invoked};
    for (const auto& a : args)
      c.args.push_back(a.json());
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }

  mutable std::mutex mu_;  // guards calls_ (and the maps once running)
  std::vector<HubCall> calls_;
};

// ---- an owner that records what it is told ----

class FakeOwner final : public SessionOwner {
 public:
  bool sessionAdmitted(const RemoteSession&) override {
    // Reads the flag once, so that the answer given and the refusal counted agree even if a test
    // flips admit in between.
    bool yes = admit.load();
    if (!yes) ++refusals;
    return yes;
  }
  void sessionEnded(const RemoteSession& s, std::string_view reason) override {
    std::lock_guard lock(mu_);
    // Keeps the calling thread's id, so that tests can prove the ending did not run on the thread
    // that caused it, and the session's address for comparison with the expected one.
    ended_.push_back({std::string(reason), std::this_thread::get_id(), &s});
    cv_.notify_all();
  }
  void sessionNotice(std::string_view text) override {
    std::lock_guard lock(mu_);
    notices_.emplace_back(text);
  }

  struct Ended {
    std::string reason;
    std::thread::id thread;
    const RemoteSession* session;
  };
  std::vector<Ended> ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // Returns true once at least n endings are recorded, and false if the limit passes first. The
  // predicate is checked under the lock, so an ending that came before the call counts and a
  // wake-up without a new ending does not.
  bool waitEnded(size_t n, std::chrono::milliseconds limit = kWait) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_.size() >= n; });
  }

  std::atomic<bool> admit{true};
  std::atomic<int> refusals{0};  // "no" answers so far

 private:
  mutable std::mutex mu_;
  // Mutable, like the mutex, because the const waitEnded waits on it.
  mutable std::condition_variable cv_;
  std::vector<std::string> notices_;
  std::vector<Ended> ended_;
};

// ---- a screen service that records calls ----

class FakeScreen final : public ScreenService {
 public:
  void Start() override { note("start"); }
  void Stop() override { note("stop"); }
  void SendMonitorList() override { note("monitors"); }
  void Select(int index) override { note("select " + std::to_string(index)); }
  void Repair() override { note("repair"); }
  void Ack(std::int32_t sequence) override { note("ack " + std::to_string(sequence)); }
  // An empty Monitor is enough here: the input sink of these tests records envelopes and does not
  // turn positions into pixels.
  Monitor ActiveBounds() const override { return {}; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// ---- a gate that lets the session through at once and holds while it is open ----

class OpenGate final : public SessionGate {
 public:
  // Starts the connection straight from Open with an empty relay configuration. A gated session in
  // these tests therefore gets its relays from the gate and does not ask the hub for
  // "VelloqTurnConfig".
  Error Open(const Hooks& hooks) override { return hooks.startWebRTC(TurnConfigResponse{}); }
  void HandleAuthResponse(std::string) override {}
  // Setting open to false plays a permission that has lapsed; the session notices when it next
  // asks.
  bool holds() const override { return open.load(); }
  void Stop() override { ++stops; }
  std::atomic<bool> open{true};
  std::atomic<int> stops{0};
};

// Makes a candidate whose text is unique to i: localCand(3) has port 40003, mid "1" and line index
// 1. Even numbers leave both optional fields out, so one run covers present and absent values
// alike.
IceCandidate localCand(int i) {
  IceCandidate c;
  c.candidate = "candidate:" + std::to_string(i) + " 1 udp 2122260223 127.0.0.1 " +
                std::to_string(40000 + i) + " typ host";
  c.sdpMid = i % 2 ? std::optional<std::string>("1") : std::nullopt;
  c.sdpMLineIndex = i % 2 ? std::optional<std::uint16_t>(1) : std::nullopt;
  return c;
}

// A session over the fakes, with fast timings.
struct Rig {
  // The session holds its owner weakly; the rig keeps it alive.
  std::shared_ptr<FakeOwner> ownerHeld = std::make_shared<FakeOwner>();
  // Initialised from ownerHeld, so it has to be declared after it.
  FakeOwner& owner = *ownerHeld;
  std::shared_ptr<FakeSignaler> hub = std::make_shared<FakeSignaler>();
  FakePeerFactory peers;
  // Null until the services are made during Start. The session owns the object, so this pointer is
  // good just as long as the session keeps its services.
  FakeScreen* screen = nullptr;
  std::mutex inputMu;
  std::vector<Envelope> inputs;
  // Runs before the envelope is recorded. If it throws, the message does not appear in inputs,
  // which the handler failure test relies on.
  std::function<void(const Envelope&)> onInput;
  std::shared_ptr<Session> session;

  std::shared_ptr<OpenGate> gate;  // a gated (unattended) session's

  // The defaults give an ungated session with a screen and a 4 MiB read buffer (4 shifted left by
  // 20 bits is 4194304 bytes). Passing a gate makes the session an unattended one.
  explicit Rig(bool withScreen = true, size_t readBuffer = 4u << 20,
               std::function<void(SessionOptions&)> tune = {},
               std::shared_ptr<OpenGate> gated = nullptr)
      : gate(std::move(gated)) {
    hub->results["VelloqTurnConfig"] =
        R"({"iceServers":[{"urls":"turn:127.0.0.1:3478","username":"u","credential":"p"}],)"
        R"("iceTransportPolicy":"relay"})";
    SessionOptions o;
    o.peers = &peers;
    // The callback captures this and is kept by the session, so the rig must stay at its address
    // while the session lives.
    o.services = [this, withScreen](const SessionLink&) {
      SessionServices services;
      if (withScreen) {
        auto s = std::make_unique<FakeScreen>();
        screen = s.get();
        services.screen = std::move(s);
      }
      services.input = inputFrom([this](const Envelope& e) {
        if (onInput) onInput(e);
        std::lock_guard lock(inputMu);
        inputs.push_back(e);
      });
      return services;
    };
    // A short interval between admission checks, so that a withdrawn permission is noticed within
    // milliseconds.
    o.authorizationTick = 5ms;
    o.readBufferBytes = readBuffer;
    // Runs after the rig's own settings, so a test can override any of them or wrap the services
    // callback that is already in place.
    if (tune) tune(o);
    // The first flag allows files and the second the clipboard; a test below reads them back from
    // the link as allowFiles and allowClip.
    session = NewSession({ownerHeld, hub, 7, "tech-1", true, false, gate}, std::move(o));
  }
  // Closing in the destructor's body comes before any member is destroyed, so no callback can
  // reach inputs or their mutex after they are gone.
  ~Rig() {
    if (session) session->Close();
  }

  // Uses EXPECT, since ASSERT cannot return from a function that has a result. If Start failed
  // before the engine was asked, the returned pointer is null and callers that check it stop
  // there.
  std::shared_ptr<FakePeerConnection> start() {
    EXPECT_FALSE(session->Start());
    return peers.last();
  }
  std::vector<Envelope> inputsSeen() {
    std::lock_guard lock(inputMu);
    return inputs;
  }
};

// ---- texts ----

TEST(SessionTexts, HostConfigMessage) {
  // In the unattended row both permissions are true, yet "Velloq" is null: the attended flag
  // decides whether permissions are stated at all.
  struct Case {
    bool attended, clip, files;
    const char* want;
  } cases[] = {
      {true, true, false,
       R"({"MaxFileSizeBytes":104857600,"SupportsRestart":false,"Velloq":{"ProtocolVersion":2,)"
       R"("Clipboard":true,"Files":false},"SupportsChunkCompression":true,"SupportsH264":false,)"
       R"("SupportsResumableTransfer":false})"},
      {true, false, true,
       R"({"MaxFileSizeBytes":104857600,"SupportsRestart":false,"Velloq":{"ProtocolVersion":2,)"
       R"("Clipboard":false,"Files":true},"SupportsChunkCompression":true,"SupportsH264":false,)"
       R"("SupportsResumableTransfer":false})"},
      {false, true, true,
       R"({"MaxFileSizeBytes":104857600,"SupportsRestart":false,"Velloq":null,)"
       R"("SupportsChunkCompression":true,"SupportsH264":false,"SupportsResumableTransfer":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostConfigMessage(c.attended, c.clip, c.files), c.want);
  }
}

// The function under test edits session descriptions line by line. One existing max-message-size
// line, even before the port line, leaves the whole text alone; otherwise each sctp-port line gets
// its own copy. The inserted line ends in CR LF even when the text around it uses bare LF.
TEST(SessionTexts, AdvertiseMaxMessageSize) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Already advertised anywhere: byte for byte.
      {"v=0\r\na=sctp-port:5000\r\na=max-message-size:65536\r\n",
       "v=0\r\na=sctp-port:5000\r\na=max-message-size:65536\r\n"},
      {"a=max-message-size:1\na=sctp-port:5000\n", "a=max-message-size:1\na=sctp-port:5000\n"},
      // Inserted after each sctp-port line, keeping the lines' own ends.
      {"v=0\r\nm=application 9\r\na=sctp-port:5000\r\na=mid:1\r\n",
       "v=0\r\nm=application 9\r\na=sctp-port:5000\r\na=max-message-size:262144\r\na=mid:1\r\n"},
      {"a=sctp-port:1\na=sctp-port:2\n",
       "a=sctp-port:1\na=max-message-size:262144\r\na=sctp-port:2\na=max-message-size:262144\r\n"},
      // The last line without a line end gets one, so that the port stays a port.
      {"v=0\r\na=sctp-port:5000", "v=0\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"},
      {"a=sctp-port:", "a=sctp-port:\r\na=max-message-size:262144\r\n"},
      {"a=sctp-port:5000\r", "a=sctp-port:5000\r\na=max-message-size:262144\r\n"},
      // Only at the start of a line.
      {"v=0\r\nx a=sctp-port:5000\r\n", "v=0\r\nx a=sctp-port:5000\r\n"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(advertiseMaxMessageSize(c.in), c.out) << c.in;
}

TEST(SessionTexts, PeerConfigPolicyAndServers) {
  // The policy word is compared without regard to case but not trimmed: "relay " with its trailing
  // blank falls back to kAll, as does an empty word.
  struct Case {
    const char* policy;
    IcePolicy want;
  } cases[] = {{"relay", IcePolicy::kRelay}, {"RELAY", IcePolicy::kRelay},
               {"Relay", IcePolicy::kRelay}, {"", IcePolicy::kAll},
               {"all", IcePolicy::kAll},     {"relay ", IcePolicy::kAll}};
  std::vector<TurnIceServer> servers = {{"turn:a:3478", "u", "p"}, {"stun:b", "", ""}};
  for (const auto& c : cases) {
    PeerConfig cfg = peerConfigFor(servers, c.policy);
    EXPECT_EQ(cfg.policy, c.want) << c.policy;
    // The server without a user name or credential is kept as well, so both entries reach the
    // engine's configuration.
    ASSERT_EQ(cfg.iceServers.size(), 2u);
    EXPECT_EQ(cfg.iceServers[0].url, "turn:a:3478");
    EXPECT_EQ(cfg.iceServers[0].username, "u");
    EXPECT_EQ(cfg.iceServers[0].credential, "p");
    EXPECT_EQ(cfg.sctpReceiveBuffer, 8u << 20);
  }
}

TEST(SessionTexts, TurnConfigKeysInAnyCase) {
  // The keys match in any case and the unknown "extra" is passed over without an error.
  auto r = json::parse<TurnConfigResponse>(
      R"({"ICESERVERS":[{"Urls":"turn:x","USERNAME":"a","Credential":"b","extra":1}],)"
      R"("icetransportpolicy":"relay"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->iceServers.size(), 1u);
  EXPECT_EQ(r->iceServers[0].urls, "turn:x");
  EXPECT_EQ(r->iceServers[0].username, "a");
  EXPECT_EQ(r->iceServers[0].credential, "b");
  EXPECT_EQ(r->iceTransportPolicy, "relay");
}

// ---- start ----

TEST(SessionStart, CallsTheHubAndBuildsTheOfferInOrder) {
  Rig rig;
  auto pc = rig.start();
  ASSERT_TRUE(pc);

  auto calls = rig.hub->calls();
  // The order is the point: the technician is accepted first, then the relay servers are fetched,
  // and the offer goes out once the peer connection has been built with them.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "SendAuthResult");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{R"("tech-1")", "true", "null"}));
  EXPECT_EQ(calls[1].method, "VelloqTurnConfig");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{R"("tech-1")"}));
  EXPECT_EQ(calls[2].method, "RelaySdp");
  ASSERT_EQ(calls[2].args.size(), 3u);
  EXPECT_EQ(calls[2].args[1], R"("offer")");
  // The size line is added to the relayed copy alone. Comparing with the transformed offer here,
  // and with the untouched one at the end, proves that the engine is not handed the edited text.
  EXPECT_EQ(calls[2].args[2], json::quoteString(advertiseMaxMessageSize(pc->offerSdp)));
  EXPECT_NE(calls[2].args[2].find("a=max-message-size:262144"), std::string::npos);
  // Each step of the start waits for the hub's answer, which is how a hub failure can become the
  // error of Start.
  for (const auto& c : calls)
    EXPECT_TRUE(c.invoked);

  EXPECT_EQ(pc->config().policy, IcePolicy::kRelay);
  ASSERT_EQ(pc->config().iceServers.size(), 1u);
  EXPECT_EQ(pc->config().iceServers[0].url, "turn:127.0.0.1:3478");
  EXPECT_EQ(pc->channelLabels(), (std::vector<std::string>{"input", "clipboard", "files", "ack"}));
  ASSERT_TRUE(pc->videoTrack());
  EXPECT_EQ(pc->videoTrack()->trackId, "video");
  EXPECT_EQ(pc->videoTrack()->streamId, "screen");
  EXPECT_EQ(pc->videoTrack()->payloadType, 100);
  EXPECT_EQ(pc->localDescription(), pc->offerSdp);  // the engine keeps its own text
}

TEST(SessionStart, ErrorsAreReturnedUnchanged) {
  // Each row breaks one step of the start, in the order in which the steps run. A row without a
  // wanted text, the malformed relay configuration, asks just for some error, because that wording
  // comes from the JSON parser.
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    const char* want;
    // False for failures up to the creation of the peer connection, true for those after it.
    bool peerCreated;
  } cases[] = {
      {"auth result", [](Rig& r) { r.hub->errors["SendAuthResult"] = Error("hub down"); },
       "hub down", false},
      {"turn config", [](Rig& r) { r.hub->errors["VelloqTurnConfig"] = Error("no turn"); },
       "no turn", false},
      {"bad turn config", [](Rig& r) { r.hub->results["VelloqTurnConfig"] = "[1]"; }, nullptr,
       false},
      {"factory", [](Rig& r) { r.peers.failCreate = Error("no engine"); }, "no engine", false},
      {"track",
       [](Rig& r) { r.peers.prepare = [](FakePeerConnection& p) { p.failTrack = Error("t"); }; },
       "t", true},
      {"channel",
       [](Rig& r) { r.peers.prepare = [](FakePeerConnection& p) { p.failChannel = Error("c"); }; },
       "c", true},
      {"offer",
       [](Rig& r) { r.peers.prepare = [](FakePeerConnection& p) { p.failOffer = Error("o"); }; },
       "o", true},
      {"local description",
       [](Rig& r) { r.peers.prepare = [](FakePeerConnection& p) { p.failLocal = Error("l"); }; },
       "l", true},
      {"relay sdp", [](Rig& r) { r.hub->errors["RelaySdp"] = Error("timed out"); }, "timed out",
       true},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.arrange(rig);
    Error e = rig.session->Start();
    ASSERT_TRUE(e) << c.name;
    if (c.want) {
      EXPECT_EQ(e.message(), c.want) << c.name;
    }
    EXPECT_EQ(rig.peers.last() != nullptr, c.peerCreated) << c.name;
    // A failed start leaves the session open, so Close is still needed; where a peer connection
    // was made, the check below sees that Close shuts it down.
    EXPECT_FALSE(rig.session->closed()) << c.name;  // the owner closes
    rig.session->Close();
    if (c.peerCreated) {
      EXPECT_TRUE(rig.peers.last()->waitClosed(kWait)) << c.name;
    }
  }
}

// ---- candidates ----

std::vector<std::string> relayedLines(const FakeSignaler& hub) {
  std::vector<std::string> out;
  for (const auto& c : hub.callsOf("RelayIce")) {
    EXPECT_FALSE(c.invoked);
    EXPECT_EQ(c.args.size(), 4u);
    out.push_back(c.args[1]);
  }
  return out;
}

TEST(SessionCandidates, LocalOnesWaitForTheOfferAndKeepTheirOrder) {
  Rig rig;
  std::shared_ptr<FakePeerConnection> pc;
  // Gather while "RelaySdp" is still on its way.
  rig.hub->hooks["RelaySdp"] = [&] {
    pc = rig.peers.last();
    for (int i = 0; i < 3; ++i)
      pc->gather(localCand(i));
    EXPECT_TRUE(rig.hub->callsOf("RelayIce").empty());
  };
  ASSERT_FALSE(rig.session->Start());
  // Gathered after the start, when the queue has been emptied; it has to land behind the three
  // that waited.
  pc->gather(localCand(3));

  // No waiting is needed: the queued candidates were sent before Start returned, and the last one
  // within gather.
  auto relayed = rig.hub->callsOf("RelayIce");
  ASSERT_EQ(relayed.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    IceCandidate c = localCand(i);
    EXPECT_EQ(relayed[i].args[0], R"("tech-1")");
    EXPECT_EQ(relayed[i].args[1], json::quoteString(c.candidate));
    EXPECT_EQ(relayed[i].args[2], i % 2 ? R"("1")" : R"("")");  // "" when absent
    EXPECT_EQ(relayed[i].args[3], i % 2 ? "1" : "0");           // 0 when absent
  }
}

TEST(SessionCandidates, LocalOnesRacingTheOfferAreNeitherLostNorDoubled) {
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    std::atomic<bool> go{false};
    std::thread gatherer;
    rig.hub->hooks["RelaySdp"] = [&] {
      auto pc = rig.peers.last();
      // Captures the connection by value, so the gathering thread keeps it alive on its own.
      gatherer = std::thread([pc, &go] {
        go = true;
        for (int i = 0; i < 200; ++i)
          pc->gather(localCand(i));
      });
      // Holds the hub call until the gatherer runs. Its 200 candidates then fall partly before and
      // partly after the switch from queueing to direct sending, which is where one could be lost
      // or sent twice.
      while (!go)
        std::this_thread::yield();
    };
    ASSERT_FALSE(rig.session->Start());
    gatherer.join();
    auto lines = relayedLines(*rig.hub);
    ASSERT_EQ(lines.size(), 200u);
    // Each candidate text is unique, so 200 lines with 200 distinct values rule out a loss made up
    // for by a duplicate.
    std::set<std::string> unique(lines.begin(), lines.end());
    EXPECT_EQ(unique.size(), 200u);
  }
}

TEST(SessionCandidates, RemoteOnesWaitForTheAnswerCleaned) {
  Rig rig;
  auto pc = rig.start();
  // Surrounding blanks, the line end and the "a=" prefix are all stripped before the candidate is
  // kept.
  rig.session->HandleRemoteIce("  a=candidate:1 1 udp 1 127.0.0.1 9 typ host \r\n", "0", 0);
  rig.session->HandleRemoteIce("a=", "0", 0);    // nothing left: ignored
  rig.session->HandleRemoteIce(" \t ", "0", 0);  // only blanks: ignored
  rig.session->HandleRemoteIce("candidate:2 1 udp 1 127.0.0.1 10 typ host", "", 65537);
  // The two usable candidates are held back, because a peer connection takes remote candidates
  // just after it has its remote description.
  EXPECT_TRUE(pc->remoteCandidates().empty());

  rig.session->HandleAnswer("v=0\r\nanswer\r\n");
  EXPECT_EQ(pc->remoteDescription(), "v=0\r\nanswer\r\n");
  auto got = pc->remoteCandidates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].candidate, "candidate:1 1 udp 1 127.0.0.1 9 typ host");
  EXPECT_EQ(got[0].sdpMid, "0");
  EXPECT_EQ(got[0].sdpMLineIndex, 0);
  EXPECT_FALSE(got[0].usernameFragment);
  EXPECT_EQ(got[1].sdpMid, "");        // present even when empty
  // The index is cut to 16 bits: 65537 less 65536 leaves 1.
  EXPECT_EQ(got[1].sdpMLineIndex, 1);  // 65537 in 16 bits

  rig.session->HandleRemoteIce("candidate:3 1 udp 1 127.0.0.1 11 typ host", "0", 0);
  ASSERT_EQ(pc->remoteCandidates().size(), 3u);  // directly once answered
}

TEST(SessionCandidates, RemoteOnesRacingTheAnswerAreNeitherLostNorDoubled) {
  constexpr size_t kFed = kMaxPendingRemoteIce;  // all fit while the answer is awaited
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    auto pc = rig.start();
    std::atomic<bool> go{false};
    std::thread feeder([&] {
      go = true;
      for (size_t i = 0; i < kFed; ++i) {
        rig.session->HandleRemoteIce(localCand(static_cast<int>(i)).candidate, "0", 0);
      }
    });
    while (!go)
      std::this_thread::yield();
    rig.session->HandleAnswer("answer");
    feeder.join();
    auto got = pc->remoteCandidates();
    ASSERT_EQ(got.size(), kFed);
    std::set<std::string> unique;
    for (const auto& c : got)
      unique.insert(c.candidate);
    EXPECT_EQ(unique.size(), kFed);
  }
}

// Candidates that come before there is a peer connection are dropped rather than queued: even
// after the start and a proper answer, none turns up.
TEST(SessionCandidates, BeforeThePeerConnectionTheyAreIgnored) {
  Rig rig;
  rig.session->HandleRemoteIce("candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0);
  rig.session->HandleAnswer("answer");  // no peer connection yet: nothing
  auto pc = rig.start();
  rig.session->HandleAnswer("answer");
  EXPECT_TRUE(pc->remoteCandidates().empty());
}

TEST(SessionCandidates, AFailingCandidateIsSkipped) {
  Rig rig;
  rig.peers.prepare = [](FakePeerConnection& p) {
    // Makes the engine refuse one candidate. The queue is emptied when the answer comes, and a
    // refusal in the middle must not keep the rest from being added.
    p.candidateCheck = [](const IceCandidate& c) {
      return c.candidate.find("bad") != std::string::npos ? Error("bad candidate") : Error();
    };
  };
  auto pc = rig.start();
  rig.session->HandleRemoteIce("candidate:bad", "0", 0);
  rig.session->HandleRemoteIce("candidate:good", "0", 0);
  rig.session->HandleAnswer("answer");
  auto got = pc->remoteCandidates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].candidate, "candidate:good");
}

// ---- ending ----

TEST(SessionEnding, WatchersTellTheOwnerOnATaskOfItsOwn) {
  // Each row causes one event on a running session. Rows with a reason expect the owner to hear
  // it; a mere disconnect is no ending, since the engine may connect again.
  struct Case {
    const char* name;
    std::function<void(Rig&, FakePeerConnection&)> act;
    const char* reason;  // nullptr: the session goes on
    bool gated = false;  // an unattended session behind a gate
  } cases[] = {
      {"disconnected", [](Rig&, FakePeerConnection& p) { p.changeState(PeerState::kDisconnected); },
       nullptr},
      {"connected again",
       [](Rig&, FakePeerConnection& p) {
         p.changeState(PeerState::kDisconnected);
         p.changeState(PeerState::kConnected);
       },
       nullptr},
      {"failed", [](Rig&, FakePeerConnection& p) { p.changeState(PeerState::kFailed); },
       "The support connection ended. Get a new code to continue."},
      {"closed", [](Rig&, FakePeerConnection& p) { p.changeState(PeerState::kClosed); },
       "The support connection ended. Get a new code to continue."},
      {"bad answer",
       [](Rig& r, FakePeerConnection& p) {
         p.failRemote = Error("parse error");
         r.session->HandleAnswer("garbage");
       },
       "The technician's viewer could not connect. Get a new code to try again."},
      {"permission", [](Rig& r, FakePeerConnection&) { r.owner.admit = false; },
       "Support permission ended. Get a new code to continue."},
      {"gate closed", [](Rig& r, FakePeerConnection&) { r.gate->open = false; },
       "Support permission ended. Get a new code to continue.", true},
  };
  for (const auto& c : cases) {
    // Just the row marked as gated gets a gate; for the others the owner's answer alone decides on
    // admission.
    Rig rig(true, 4u << 20, {}, c.gated ? std::make_shared<OpenGate>() : nullptr);
    auto pc = rig.start();
    // The permission rows change just a flag. The ending comes from the session's periodic check,
    // which the rig has set to 5 ms.
    c.act(rig, *pc);
    if (!c.reason) {
      std::this_thread::sleep_for(50ms);  // give a wrong ending the chance to show
      EXPECT_TRUE(rig.owner.ended().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(rig.owner.waitEnded(1)) << c.name;
    auto ended = rig.owner.ended()[0];
    EXPECT_EQ(ended.reason, c.reason) << c.name;
    // The owner may take long or call Close from its callback, so the ending must not run on the
    // thread that reported the event.
    EXPECT_NE(ended.thread, std::this_thread::get_id()) << c.name;
    EXPECT_EQ(ended.session, rig.session.get()) << c.name;
    EXPECT_FALSE(rig.session->closed()) << c.name;  // never closes itself
  }
}

// Four threads close at the same moment and a fifth call follows. Each returns, but the hub is
// told once and the screen is stopped once, so the work of Close is not repeated.
TEST(SessionEnding, CloseRunsOnceAndInOrder) {
  Rig rig;
  auto pc = rig.start();
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i)
    closers.emplace_back([&] { rig.session->Close(); });
  for (auto& t : closers)
    t.join();
  rig.session->Close();

  EXPECT_TRUE(rig.session->closed());
  EXPECT_TRUE(rig.session->done().raised());
  EXPECT_FALSE(rig.session->admitted());
  auto closes = rig.hub->callsOf("CloseSession");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_TRUE(closes[0].invoked);
  EXPECT_EQ(closes[0].args, (std::vector<std::string>{R"("tech-1")"}));
  EXPECT_TRUE(pc->waitClosed(kWait));
  // The channels were not opened in this test, so there is no "start" before the "stop".
  EXPECT_EQ(rig.screen->calls(), (std::vector<std::string>{"stop"}));

  rig.session->HandleAnswer("late answer");  // does nothing once closed
  EXPECT_FALSE(pc->remoteDescription());
}

TEST(SessionEnding, CloseWaitsForOwnerCallsAndNoneRunsAfterIt) {
  Rig rig;
  auto pc = rig.start();
  // An owner call in flight on another thread (the watcher's admission question), held up.
  std::atomic<bool> inside{false}, release{false};
  std::atomic<int> callsAfterClose{0};
  std::atomic<bool> closed{false};
  // An owner that can be held inside a callback. Both admission questions and endings are counted
  // if they begin once closed is set, which happens after Close has returned.
  struct SlowOwner final : SessionOwner {
    std::function<void()> onAdmitted;
    std::atomic<int>* after = nullptr;
    std::atomic<bool>* closed = nullptr;
    bool sessionAdmitted(const RemoteSession&) override {
      if (closed->load()) ++*after;
      onAdmitted();
      return true;
    }
    void sessionEnded(const RemoteSession&, std::string_view) override {
      if (closed->load()) ++*after;
    }
    void sessionNotice(std::string_view) override {}
  };
  auto owner = std::make_shared<SlowOwner>();
  owner->after = &callsAfterClose;
  owner->closed = &closed;
  // Signals that the callback has been entered, then keeps it there until release is set. That
  // gives the main thread a certain moment at which an owner call is in flight.
  owner->onAdmitted = [&] {
    inside = true;
    while (!release.load())
      std::this_thread::sleep_for(1ms);
  };
  SessionOptions o;
  o.peers = &rig.peers;
  // Asks for admission every millisecond, so that the watcher soon enters the slow callback.
  o.authorizationTick = 1ms;
  auto session = NewSession({owner, rig.hub, 8, "tech-2", false, false, nullptr}, std::move(o));
  ASSERT_FALSE(session->Start());
  // Close must not be tried before the callback is running, or there would be nothing for it to
  // wait for.
  ASSERT_TRUE(eventually([&] { return inside.load(); }));

  std::atomic<bool> closeReturned{false};
  std::thread closer([&] {
    session->Close();
    closed = true;
    closeReturned = true;
  });
  // Time for a Close that does not wait to return and be caught by the next check.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(closeReturned.load()) << "Close returned while the owner was still being called";
  release = true;
  closer.join();
  // Endings that come late find the owner shut out.
  rig.peers.last()->changeState(PeerState::kFailed);
  // The state change above could start a late ending on another thread; the pause lets it reach
  // the counter if it is going to.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(callsAfterClose.load(), 0);
}

TEST(SessionEnding, TheOwnerMayCloseFromItsEndingWhileAnotherCloseWaits) {
  struct ClosingOwner final : SessionOwner {
    // Weak, because a shared pointer here would let the owner hold the session for good.
    std::weak_ptr<Session> session;
    std::atomic<bool> closedInside{false};
    bool sessionAdmitted(const RemoteSession&) override { return true; }
    void sessionEnded(const RemoteSession&, std::string_view) override {
      // As App does: the ending closes the session, on the ending's own task.
      if (auto s = session.lock()) s->Close();
      // Set after the inner Close has returned. If Close waited for all owner calls, including the
      // one it was made from, this would not be reached and the wait below would fail.
      closedInside = true;
    }
    void sessionNotice(std::string_view) override {}
  };
  Rig rig;
  auto owner = std::make_shared<ClosingOwner>();
  SessionOptions o;
  o.peers = &rig.peers;
  auto session = NewSession({owner, rig.hub, 9, "tech-3", false, false, nullptr}, std::move(o));
  owner->session = session;
  ASSERT_FALSE(session->Start());
  rig.peers.last()->changeState(PeerState::kFailed);
  ASSERT_TRUE(eventually([&] { return owner->closedInside.load(); }));
  session->Close();  // a second Close from outside returns once the first has finished
  EXPECT_TRUE(session->closed());
  // The rig's own session shares this hub but is closed in the rig's destructor, so the one call
  // counted here belongs to the session under test.
  EXPECT_EQ(rig.hub->callsOf("CloseSession").size(), 1u);
}

TEST(SessionEnding, AnOwnerThatIsGoneIsNotCalled) {
  Rig rig;
  auto owner = std::make_shared<FakeOwner>();
  SessionOptions o;
  o.peers = &rig.peers;
  o.authorizationTick = 1ms;
  auto session = NewSession({owner, rig.hub, 10, "tech-4", false, false, nullptr}, std::move(o));
  ASSERT_FALSE(session->Start());
  EXPECT_TRUE(session->admitted());
  std::weak_ptr<FakeOwner> weak = owner;
  // Drops the last strong reference. Because the session stays alive, an expired weak pointer
  // proves that it did not keep the owner.
  owner.reset();
  EXPECT_TRUE(weak.expired()) << "the session holds its owner weakly";
  // Endings after the owner went away reach nobody (and touch no freed memory).
  rig.peers.last()->changeState(PeerState::kFailed);
  std::this_thread::sleep_for(20ms);
  // Without an owner there is nobody to grant permission, so the answer turns to no.
  EXPECT_FALSE(session->admitted());
  session->Close();
}

// The hub is told of the end even when the session was not started, and closing has to cope with
// there being neither peer connection nor services.
TEST(SessionEnding, CloseBeforeStartNeedsNoPeer) {
  Rig rig(false);
  rig.session->Close();
  EXPECT_EQ(rig.hub->callsOf("CloseSession").size(), 1u);
  EXPECT_EQ(rig.peers.last(), nullptr);
}

// ---- the desktop's consent ----

// A gate that refuses the technician (a wrong password): the session never gets to show the
// screen.
class ShutGate final : public SessionGate {
 public:
  // Returns the error without calling startWebRTC, so neither the desktop nor the peer connection
  // is reached.
  Error Open(const Hooks&) override { return Error("wrong password"); }
  void HandleAuthResponse(std::string) override {}
  bool holds() const override { return false; }
  void Stop() override {}
};

// Records the desktop hooks a session calls, in order with the hub's and the engine's steps.
struct DesktopHooks {
  std::mutex mu;  // guards steps, lost and grant
  std::vector<std::string> steps;
  std::function<void(const std::string&)> lost;
  // The last number is the grant's id. It comes back in the "close 41" step, which proves that the
  // session returns the very grant it was given.
  DesktopGrant grant{true, true, false, 41};
  Error refuse;
  bool asks = false;  // the person at the screen is asked first

  // The callbacks capture this, so a DesktopHooks has to outlive the session; the tests declare it
  // before the rig for that reason.
  void install(SessionOptions& o) {
    o.openDesktop = [this](DesktopRequest request) -> Result<DesktopGrant> {
      std::lock_guard lock(mu);
      steps.push_back("open");
      // Tells the session that a person has to answer. This comes before the refusal check, so a
      // refused request can have been asked first.
      if (asks) request.asking();
      if (refuse) return refuse;
      // Kept just when the desktop is granted. A test calls it later to play a desktop that takes
      // the grant back.
      lost = std::move(request.lost);
      return grant;
    };
    o.closeDesktop = [this](const DesktopGrant& g) {
      std::lock_guard lock(mu);
      steps.push_back("close " + std::to_string(g.id));
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return steps;
  }
};

TEST(SessionDesktop, OpensOnceTheSessionMayShowTheScreenAndClosesAtItsEnd) {
  struct Case {
    const char* name;
    std::shared_ptr<SessionGate> gate;
    bool opens;
  } cases[] = {
      {"attended", nullptr, true},
      {"admitted by its gate", std::make_shared<OpenGate>(), true},
      {"refused by its gate", std::make_shared<ShutGate>(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHooks desktop;
    std::vector<std::string> servicesSeenAt;
    auto owner = std::make_shared<FakeOwner>();
    auto hub = std::make_shared<FakeSignaler>();
    hub->results["VelloqTurnConfig"] = R"({"iceServers":[]})";
    FakePeerFactory peers;
    SessionOptions o;
    o.peers = &peers;
    desktop.install(o);
    // Takes a snapshot of the steps at the time the services are made. Finding "open" in it shows
    // that the grant came first, which the services need to know what they may do.
    o.services = [&](const SessionLink& link) {
      // Made after the desktop was opened, within its grant.
      servicesSeenAt = desktop.seen();
      EXPECT_EQ(link.desktop.id, 41u);
      EXPECT_FALSE(link.desktop.clipboard);
      return SessionServices{};
    };
    auto session = NewSession({owner, hub, 1, "tech-1", false, false, c.gate}, std::move(o));
    EXPECT_TRUE(desktop.seen().empty()) << "nothing is opened before the start";
    Error e = session->Start();
    EXPECT_EQ(!e, c.opens) << e.message();
    if (c.opens) {
      EXPECT_EQ(servicesSeenAt, (std::vector<std::string>{"open"}));
      ASSERT_NE(peers.last(), nullptr);
      // With a gate the relay servers come from the gate, so the hub is asked for them just in the
      // attended case.
      if (!c.gate) {
        EXPECT_EQ(hub->callsOf("VelloqTurnConfig").size(), 1u);
      }
    } else {
      EXPECT_EQ(peers.last(), nullptr);
    }
    session->Close();
    // The second call must not close the desktop again: the steps below hold a single "close 41".
    session->Close();
    EXPECT_EQ(desktop.seen(), c.opens ? (std::vector<std::string>{"open", "close 41"})
                                      : std::vector<std::string>{});
  }
}

TEST(SessionDesktop, ARefusalFailsTheStartAndBuildsNothing) {
  DesktopHooks desktop;
  desktop.refuse = Error("starting the portal session cancelled by the user");
  bool made = false;
  Rig rig(true, 4u << 20, [&](SessionOptions& o) {
    desktop.install(o);
    // Moves the rig's own callback aside and wraps it, so the services would still be made as
    // usual but the flag records that it happened.
    auto services = std::move(o.services);
    o.services = [&made, services](const SessionLink& link) {
      made = true;
      return services(link);
    };
  });
  Error e = rig.session->Start();
  EXPECT_EQ(e.message(), "starting the portal session cancelled by the user");
  EXPECT_FALSE(made);
  EXPECT_EQ(rig.peers.last(), nullptr);
  rig.session->Close();
  EXPECT_EQ(desktop.seen(), (std::vector<std::string>{"open"}));  // nothing to close
}

TEST(SessionDesktop, TheDesktopTakingItsGrantBackEndsTheSession) {
  DesktopHooks desktop;
  Rig rig(true, 4u << 20, [&](SessionOptions& o) { desktop.install(o); });
  auto pc = rig.start();
  std::function<void(const std::string&)> lost;
  {
    std::lock_guard lock(desktop.mu);
    // Copied out so that it can be called without holding the mutex that closeDesktop also takes.
    lost = desktop.lost;
  }
  ASSERT_TRUE(lost);
  const auto caller = std::this_thread::get_id();
  lost("the desktop portal closed the session");
  ASSERT_TRUE(rig.owner.waitEnded(1));
  auto ended = rig.owner.ended();
  EXPECT_EQ(ended[0].reason,
            "Screen sharing was stopped on this computer. Get a new code to continue.");
  EXPECT_NE(ended[0].thread, caller) << "the desktop's thread is not held up by the owner";
  rig.session->Close();
  EXPECT_EQ(desktop.seen(), (std::vector<std::string>{"open", "close 41"}));
  // Reported after the end: nobody hears it.
  lost("late");
  std::this_thread::sleep_for(20ms);
  // The ending is still the one from before; the late report has not added a second.
  EXPECT_EQ(rig.owner.ended().size(), 1u);
}

TEST(SessionDesktop, ACloseWhileTheDesktopAsksClosesWhatItGrantsAfterwards) {
  DesktopHooks desktop;
  std::mutex mu;
  std::condition_variable cv;
  bool asking = false, answer = false;
  bool made = false;
  Rig rig(true, 4u << 20, [&](SessionOptions& o) {
    desktop.install(o);
    // Wraps the recording hook with a pause. The step "open" is thus recorded when the desktop
    // finally answers, after the session has been closed.
    auto open = std::move(o.openDesktop);
    o.openDesktop = [&, open](DesktopRequest request) {
      std::unique_lock lock(mu);
      asking = true;
      cv.notify_all();
      // A desktop that does not hear the session giving up.
      cv.wait(lock, [&] { return answer; });
      return open(std::move(request));
    };
    o.services = [&made](const SessionLink&) {
      made = true;
      return SessionServices{};
    };
  });
  Error started;
  // Start blocks inside the desktop's question, so it needs a thread of its own while the test
  // closes the session.
  std::thread starter([&] { started = rig.session->Start(); });
  {
    std::unique_lock lock(mu);
    // Makes sure that Start has reached the question; closing any earlier would test a different
    // path.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return asking; }));
  }
  rig.session->Close();  // the person has not answered yet: Close does not wait for it
  {
    std::lock_guard lock(mu);
    answer = true;
  }
  cv.notify_all();
  starter.join();
  EXPECT_TRUE(started);
  EXPECT_FALSE(made);
  EXPECT_EQ(rig.peers.last(), nullptr);
  // The grant arrives when the session is already closed. Start has to give it back itself, since
  // Close has run without one, and it builds neither services nor a peer connection.
  EXPECT_EQ(desktop.seen(), (std::vector<std::string>{"open", "close 41"}));
}

TEST(SessionDesktop, ACloseWhileTheDesktopAsksWithdrawsTheQuestion) {
  std::atomic<int> opens{0};
  Rig rig(true, 4u << 20, [&](SessionOptions& o) {
    o.openDesktop = [&](DesktopRequest request) -> Result<DesktopGrant> {
      opens++;
      request.asking();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is constantly false, so wait_for returns false both when the token is
      // stopped and when time runs out. Looking at stop_requested tells the two apart.
      if (!cv.wait_for(lock, request.cancel, kWait, [] { return false; }) &&
          request.cancel.stop_requested())
        return Error("starting the portal session withdrawn: the session ended");
      return Error("never withdrawn");
    };
    o.closeDesktop = [](const DesktopGrant&) { ADD_FAILURE() << "nothing was granted"; };
  });
  Error started;
  std::thread starter([&] { started = rig.session->Start(); });
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // The notice appears once asking has been called, so seeing it means that the question is open
  // and Close will meet it.
  while (rig.owner.notices().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  rig.session->Close();
  starter.join();
  EXPECT_EQ(started.message(), "starting the portal session withdrawn: the session ended");
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(rig.peers.last(), nullptr);
  // The question's notice was shown; at most its clearing follows (when it beat the close).
  auto notices = rig.owner.notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0],
            "Your desktop asks whether to share the screen. Choose Share to let the technician "
            "see it.");
  // Whether the empty text is delivered depends on which side wins: the clearing or the shutting
  // out of the owner by Close. Both outcomes pass, but no other text may follow.
  for (std::size_t i = 1; i < notices.size(); i++)
    EXPECT_EQ(notices[i], "");
}

TEST(SessionDesktop, TheWindowTellsOfTheDesktopsQuestionUntilItIsAnswered) {
  const std::string asks =
      "Your desktop asks whether to share the screen. Choose Share to let the technician see it.";
  const std::string viewOnly = "The technician can see your screen but not control it.";
  // Each row gives the exact list of notices. An empty text clears the question; in the view-only
  // row no clearing is sent, because the new notice takes the question's place.
  struct Case {
    const char* name;
    bool asks;
    DesktopGrant grant;
    Error refuse;
    std::vector<std::string> notices;
  } cases[] = {
      {"granted at once", false, {true, true, false, 41}, {}, {}},
      {"view-only at once", false, {false, false, false, 41}, {}, {viewOnly}},
      {"asked, control allowed", true, {true, true, false, 41}, {}, {asks, ""}},
      {"asked, view-only", true, {false, false, false, 41}, {}, {asks, viewOnly}},
      {"asked, refused",
       true,
       {},
       Error("starting the portal session cancelled by the user"),
       {asks, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHooks desktop;
    desktop.asks = c.asks;
    desktop.grant = c.grant;
    desktop.refuse = c.refuse;
    Rig rig(true, 4u << 20, [&](SessionOptions& o) { desktop.install(o); });
    (void)rig.session->Start();
    // Read as soon as Start returns, so the notices of the opening are delivered before that and
    // not by a later task.
    EXPECT_EQ(rig.owner.notices(), c.notices);
    rig.session->Close();
  }
}

// ---- channels and readers ----

struct OpenRig : Rig {
  std::shared_ptr<FakePeerConnection> pc;
  explicit OpenRig(bool withScreen = true, size_t readBuffer = 4u << 20)
      : Rig(withScreen, readBuffer) {
    // The channels exist once the session has started, and a stream can be reached once its
    // channel is open, so the order is start, open, then deliver.
    pc = start();
    for (auto label : kChannelLabels)
      pc->channel(label)->open();
  }
  fake::FakeDataStream& stream(std::string_view label) { return *pc->channel(label)->stream(); }
};

TEST(SessionChannels, OpenActionsRun) {
  OpenRig rig;
  auto ack = rig.stream("ack").written();
  ASSERT_EQ(ack.size(), 1u);
  // Files are allowed, but without a transfer service none are announced.
  EXPECT_EQ(ack[0], wrapJson(msg::kHostConfig, hostConfigMessage(true, false, false)));
  // Opening the channels starts the screen first and then sends the display list. Other tests skip
  // these two entries when they look at later calls.
  EXPECT_EQ(rig.screen->calls(), (std::vector<std::string>{"start", "monitors"}));
  for (auto label : kChannelLabels) {
    auto kind = *channelByLabel(label);
    EXPECT_TRUE(rig.session->channel(kind).isOpen()) << label;
  }
}

TEST(SessionChannels, ABatchReachesTheEngineInOneCallInOrderWithSingleSends) {
  OpenRig rig;
  Dchan& input = rig.session->channel(ChannelKind::kInput);
  ASSERT_FALSE(input.send("one"));
  const std::vector<std::string_view> batch{"two", "three", "four"};
  ASSERT_FALSE(input.sendBatch(batch));
  ASSERT_FALSE(input.send("five"));
  EXPECT_EQ(rig.stream("input").written(),
            (std::vector<std::string>{"one", "two", "three", "four", "five"}));
  EXPECT_EQ(rig.stream("input").batches(), std::vector<size_t>{3});
  // Once the channel has closed, a batch goes nowhere and says so.
  rig.pc->channel("input")->close();
  ASSERT_TRUE(eventually([&] { return !input.isOpen(); }));
  EXPECT_EQ(input.sendBatch(batch).message(), "data channel not open");
  EXPECT_EQ(rig.stream("input").batches(), std::vector<size_t>{3});
}

// A transfer service that records what reaches it.
class FakeFiles final : public FilesService {
 public:
  void Handle(std::string_view message) override {
    std::lock_guard lock(mu_);
    handled_.emplace_back(message);
  }
  // A count and not a flag, so that a second call would be noticed.
  void Close() override { ++closes; }
  std::vector<std::string> handled() const {
    std::lock_guard lock(mu_);
    return handled_;
  }
  std::atomic<int> closes{0};

 private:
  mutable std::mutex mu_;  // guards handled_
  std::vector<std::string> handled_;
};

TEST(SessionChannels, FilesGoToTheTransferServiceThatCloseEnds) {
  auto owner = std::make_shared<FakeOwner>();
  auto hub = std::make_shared<FakeSignaler>();
  hub->results["VelloqTurnConfig"] = R"({"iceServers":[]})";
  FakePeerFactory peers;
  auto files = std::make_shared<FakeFiles>();
  // A copy of the link handed to the services callback, kept so that the permissions and the
  // channel pointer can be checked after Start.
  SessionLink seen;
  SessionOptions o;
  o.peers = &peers;
  o.services = [&](const SessionLink& link) {
    seen = link;
    SessionServices services;
    services.files = files;
    return services;
  };
  auto session = NewSession({owner, hub, 7, "tech-1", true, false, nullptr}, std::move(o));
  ASSERT_FALSE(session->Start());
  auto pc = peers.last();
  for (auto label : kChannelLabels)
    pc->channel(label)->open();
  auto ack = pc->channel("ack")->stream()->written();
  ASSERT_EQ(ack.size(), 1u);
  // Files are announced because they are both allowed and backed by a service; with the permission
  // alone, the configuration says false.
  EXPECT_EQ(ack[0], wrapJson(msg::kHostConfig, hostConfigMessage(true, false, true)));
  EXPECT_TRUE(seen.allowFiles);
  EXPECT_FALSE(seen.allowClip);
  EXPECT_EQ(seen.files, &session->channel(ChannelKind::kFiles));
  // File messages are passed on whole, envelope included, unlike input messages, which arrive
  // already decoded.
  pc->channel("files")->stream()->deliver(R"({"Type":36,"Payload":"{}"})");
  ASSERT_TRUE(eventually([&] { return files->handled().size() == 1; }));
  EXPECT_EQ(files->handled()[0], R"({"Type":36,"Payload":"{}"})");
  session->Close();
  session->Close();
  EXPECT_EQ(files->closes.load(), 1);
}

// A gated (unattended) session's host configuration carries no permissions, and Close stops
// its gate.
TEST(SessionChannels, UnattendedHostConfigCarriesNull) {
  Rig rig(false, 4u << 20, {}, std::make_shared<OpenGate>());
  EXPECT_FALSE(rig.session->attended());
  auto pc = rig.start();
  pc->channel("ack")->open();
  auto ack = pc->channel("ack")->stream()->written();
  ASSERT_EQ(ack.size(), 1u);
  // The configuration travels as a string inside the envelope, so its quotes appear here with a
  // backslash before them.
  EXPECT_NE(ack[0].find(R"(\"Velloq\":null)"), std::string::npos) << ack[0];
  EXPECT_TRUE(rig.hub->callsOf("VelloqTurnConfig").empty());  // the gate brought the relays
  rig.session->Close();
  EXPECT_EQ(rig.gate->stops.load(), 1);
}

TEST(SessionChannels, ADetachFailureLeavesTheChannelClosed) {
  Rig rig;
  auto pc = rig.start();
  // The channel opens but its stream cannot be taken over. Nothing is attached then, so the
  // actions that follow an opening must be skipped too.
  pc->channel("ack")->failDetach(true);
  pc->channel("ack")->open();
  Dchan& ack = rig.session->channel(ChannelKind::kAck);
  EXPECT_FALSE(ack.isOpen());
  EXPECT_EQ(ack.send("x").message(), "data channel not open");
  EXPECT_TRUE(pc->channel("ack")->stream()->written().empty());  // no host configuration
  EXPECT_TRUE(rig.screen->calls().empty());                      // no display list
}

TEST(SessionReaders, PingGetsPongByteForByte) {
  OpenRig rig;
  auto& ack = rig.stream("ack");
  struct Case {
    std::string ping;
    std::string pong;
  } cases[] = {
      {R"({"Type":49,"Payload":"{\"n\":1}"})", R"({"Type":50,"Payload":"{\"n\":1}"})"},
      {R"({"type":49,"payload":"a\"b\\c"})", R"({"Type":50,"Payload":"a\"b\\c"})"},
      {R"({"Type":49,"Payload":""})", R"({"Type":50,"Payload":""})"},
      {R"({"TYPE":49})", R"({"Type":50,"Payload":""})"},
      {R"({"Type":49,"Payload":"\u00e9\ud83d\ude00 x"})",
       "{\"Type\":50,\"Payload\":\"\xc3\xa9\xf0\x9f\x98\x80 x\"}"},
  };
  // The host configuration was already written when "ack" opened, so the pongs are counted from
  // behind it.
  size_t before = ack.written().size();
  for (const auto& c : cases)
    ack.deliver(c.ping);
  ASSERT_TRUE(ack.waitWritten(before + std::size(cases), kWait));
  auto written = ack.written();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(written[before + i], cases[i].pong) << cases[i].ping;
  }
}

TEST(SessionReaders, RoutesByTypeAndChannel) {
  OpenRig rig;
  auto& input = rig.stream("input");
  auto& ack = rig.stream("ack");
  // Dropped or ignored, whatever the channel.
  ack.deliver(R"({"Type":49,"Payload":{"n":1}})");                 // payload not a string
  ack.deliver(R"({"Type":8,"Payload":"{}"})");                     // input code on "ack"
  ack.deliver(R"({"Type":18,"Payload":"{\"MonitorIndex\":1}"})");  // select belongs on "input"
  input.deliver(R"({"Type":49,"Payload":"x"})");                   // ping belongs on "ack"
  input.deliver(R"({"Type":17,"Payload":"{}"})");                  // host-to-viewer code
  input.deliver("RC\x02\x01 not json");
  input.deliver(R"({"Type":21,"Payload":"{\"Sequence\":\"x\"}"})");  // payload does not decode
  // Acted on.
  input.deliver(R"({"Type":21,"Payload":"{\"Sequence\":5}"})");
  ack.deliver(R"({"type":21,"payload":"{\"sequence\":6}"})");
  input.deliver(R"({"Type":18,"Payload":"{\"MonitorIndex\":2}"})");
  ack.deliver(R"({"Type":51,"Payload":"{\"Enabled\":true,\"Repair\":false}"})");
  ack.deliver(R"({"Type":51,"Payload":"{\"Enabled\":false,\"Repair\":true}"})");
  for (int type : {8, 9, 10, 11, 48}) {
    input.deliver(wrapJson(type, R"({"X":)" + std::to_string(type) + "}"));
  }
  ASSERT_TRUE(eventually([&] { return rig.inputsSeen().size() == 5; }));
  // Six calls are the two from opening, two acknowledgements, one selection and one repair. The
  // message with Repair false adds none.
  ASSERT_TRUE(eventually([&] { return rig.screen->calls().size() == 6; }));
  auto calls = rig.screen->calls();
  // The readers of "input" and "ack" run side by side, so the order between their calls is open.
  // The first two entries are from the opening and are skipped.
  std::multiset<std::string> got(calls.begin() + 2, calls.end());  // two channels in parallel
  EXPECT_EQ(got, (std::multiset<std::string>{"ack 5", "ack 6", "select 2", "repair"}));
  auto inputs = rig.inputsSeen();
  for (size_t i = 0; i < inputs.size(); ++i) {
    int type = std::vector<int>{8, 9, 10, 11, 48}[i];
    EXPECT_EQ(inputs[i].type, type);
    EXPECT_EQ(inputs[i].payload, R"({"X":)" + std::to_string(type) + "}");
  }
  // The pings sent with a wrong payload or on the wrong channel would have shown up here as extra
  // messages.
  EXPECT_EQ(ack.written().size(), 1u);  // only the host configuration: no pong
}

TEST(SessionReaders, WithoutAScreenFrameMessagesAreIgnored) {
  OpenRig rig(false);
  auto& input = rig.stream("input");
  input.deliver(R"({"Type":21,"Payload":"{\"Sequence\":5}"})");
  input.deliver(R"({"Type":18,"Payload":"{\"MonitorIndex\":2}"})");
  // Sent last on the same channel, so its arrival proves that the reader got past the two frame
  // messages without stopping.
  input.deliver(wrapJson(48, R"({"Text":"after"})"));
  ASSERT_TRUE(eventually([&] { return rig.inputsSeen().size() == 1; }));
  EXPECT_EQ(rig.inputsSeen()[0].payload, R"({"Text":"after"})");
}

TEST(SessionReaders, MessagesWhileNotAdmittedAreDroppedForGood) {
  OpenRig rig;
  auto& input = rig.stream("input");
  // Withdrawn while the channels are open: the readers ask for admission per message, apart from
  // the watcher's own check.
  rig.owner.admit = false;
  input.deliver(wrapJson(48, R"({"Text":"early"})"));
  rig.stream("ack").deliver(R"({"Type":49,"Payload":"p"})");
  ASSERT_TRUE(rig.owner.waitEnded(1));  // the watcher noticed as well, and stopped asking
  // One refusal for the watcher, one for each reader's message.
  ASSERT_TRUE(eventually([&] { return rig.owner.refusals.load() >= 3; }));
  rig.owner.admit = true;
  input.deliver(wrapJson(48, R"({"Text":"late"})"));
  ASSERT_TRUE(eventually([&] { return !rig.inputsSeen().empty(); }));
  // Time for a held back message to be delivered late, which would make the list longer than one.
  std::this_thread::sleep_for(20ms);
  auto inputs = rig.inputsSeen();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].payload, R"({"Text":"late"})");
  EXPECT_EQ(rig.stream("ack").written().size(), 1u);  // no pong for the dropped ping
}

TEST(SessionReaders, HandlerFailuresAreCaughtAndLogged) {
  char path[] = "/tmp/ov-session-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The descriptor is closed at once because mkstemp is used just to reserve a unique name; the
  // log opens the file by its path.
  close(fd);
  ASSERT_FALSE(processLog().open(path));

  OpenRig rig;
  rig.onInput = [](const Envelope& e) {
    // Thrown before the rig records the envelope, so "boom" is missing from inputs, while "fine"
    // shows that the reader lives on after the failure.
    if (e.payload == "boom") throw std::runtime_error("handler broke");
  };
  auto& input = rig.stream("input");
  input.deliver(wrapJson(48, "boom"));
  input.deliver(wrapJson(48, "fine"));
  ASSERT_TRUE(eventually([&] { return rig.inputsSeen().size() == 1; }));
  EXPECT_EQ(rig.inputsSeen()[0].payload, "fine");

  // Closed before the file is read, so that the text is complete, and so that the shared process
  // log does not go on writing to a file about to be removed.
  processLog().close();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  EXPECT_NE(text.str().find("input handler panic: handler broke"), std::string::npos) << text.str();
}

TEST(SessionReaders, MessagesArriveWholeAndExact) {
  OpenRig rig(true, 64);  // a 64-byte read buffer
  auto& input = rig.stream("input");
  std::string exact = wrapJson(48, std::string(64 - wrapJson(48, "").size(), 'a'));
  ASSERT_EQ(exact.size(), 64u);
  input.deliver(wrapJson(48, "short"));
  input.deliver(exact);
  input.deliver(exact + " ");  // one byte too long: the reader ends
  input.deliver(wrapJson(48, "never read"));
  ASSERT_TRUE(eventually([&] { return rig.inputsSeen().size() == 2; }));
  std::this_thread::sleep_for(20ms);
  auto inputs = rig.inputsSeen();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].payload, "short");
  EXPECT_EQ(wrapJson(inputs[1].type, inputs[1].payload), exact);
  // The reader that ended closed its channel: nothing piles up behind it.
  ASSERT_TRUE(eventually([&] { return input.closedByHost(); }));
  EXPECT_EQ(input.unread(), 0u);
  EXPECT_FALSE(rig.session->channel(ChannelKind::kInput).isOpen());
  input.deliver(wrapJson(48, "after the end"));
}

TEST(SessionReaders, ADisplayIndexIsCheckedOnItsWholeValue) {
  // The index has to be checked before it is narrowed to an int. Cut to 32 bits, 4294967297 would
  // become 1 and select a real display, while 2147483648 is one more than an int can hold.
  struct Case {
    const char* payload;
    const char* call;  // nullptr: ignored
  } cases[] = {
      {R"({"MonitorIndex":4294967296})", nullptr},  // would wrap to display 0
      {R"({"MonitorIndex":4294967297})", nullptr},
      {R"({"MonitorIndex":2147483648})", nullptr},
      {R"({"MonitorIndex":-1})", nullptr},
      {R"({"MonitorIndex":-4294967296})", nullptr},
      {R"({"MonitorIndex":1.5})", nullptr},
      {R"({"MonitorIndex":0})", "select 0"},
      {R"({"MonitorIndex":2147483647})", "select 2147483647"},
  };
  OpenRig rig;
  auto& input = rig.stream("input");
  std::vector<std::string> want = {"start", "monitors"};
  for (const auto& c : cases) {
    input.deliver(wrapJson(msg::kMonitorSelect, c.payload));
    // Just the accepted rows add an expected call, so a rejected index that was acted on would
    // break the exact comparison at the end.
    if (c.call) want.push_back(c.call);
  }
  input.deliver(wrapJson(msg::kFrameAck, R"({"Sequence":4294967296})"));  // beyond 32 bits
  input.deliver(wrapJson(msg::kFrameAck, R"({"Sequence":3})"));
  want.push_back("ack 3");
  // Waits for at least the wanted number and then a little longer, so that surplus calls also
  // show. All messages use one channel, so here the order can be compared as well.
  ASSERT_TRUE(eventually([&] { return rig.screen->calls().size() >= want.size(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.screen->calls(), want);
}

TEST(SessionReaders, ASendOnAnUnopenedChannelFails) {
  Rig rig;
  auto pc = rig.start();
  EXPECT_EQ(rig.session->channel(ChannelKind::kFiles).send("x").message(), "data channel not open");
  pc->channel("files")->open();
  // The same call that failed before works once the channel is open; the earlier text was refused
  // and not queued, as the written list shows.
  EXPECT_FALSE(rig.session->channel(ChannelKind::kFiles).send("x"));
  EXPECT_EQ(pc->channel("files")->stream()->written(), (std::vector<std::string>{"x"}));
}

// ---- the viewer going away ----

TEST(SessionViewer, EveryChannelClosedEndsTheSessionOneDoesNot) {
  OpenRig rig;
  rig.pc->channel("files")->close();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.owner.ended().empty()) << "one closed channel ends nothing";
  EXPECT_FALSE(rig.session->channel(ChannelKind::kFiles).isOpen());
  EXPECT_TRUE(rig.session->channel(ChannelKind::kAck).isOpen());
  // The last three channels go one by one. The ending has to come from all four being closed, as
  // the peer connection's state is not changed here.
  for (const char* label : {"input", "clipboard", "ack"})
    rig.pc->channel(label)->close();
  // A tighter limit than the usual one: the ending should follow the last close promptly and not
  // wait for some longer timeout.
  ASSERT_TRUE(rig.owner.waitEnded(1, 2000ms));
  EXPECT_EQ(rig.owner.ended()[0].reason,
            "The support connection ended. Get a new code to continue.");
  EXPECT_FALSE(rig.session->closed());  // the owner closes it
}

TEST(SessionViewer, AnOverdueAnswerOrConnectionEndsTheSession) {
  // Two limits are at work, one for the viewer's answer and one for the connection after it.
  // Connecting does not satisfy the second, but once the session has been connected, a later
  // disconnect no longer falls under it.
  struct Case {
    const char* name;
    std::function<void(Rig&, FakePeerConnection&)> act;
    bool ends;
  } cases[] = {
      {"no answer", [](Rig&, FakePeerConnection&) {}, true},
      {"answer, never connected", [](Rig& r, FakePeerConnection&) { r.session->HandleAnswer("a"); },
       true},
      {"answer, connecting only",
       [](Rig& r, FakePeerConnection& p) {
         r.session->HandleAnswer("a");
         p.changeState(PeerState::kConnecting);
       },
       true},
      {"connected",
       [](Rig& r, FakePeerConnection& p) {
         r.session->HandleAnswer("a");
         p.changeState(PeerState::kConnected);
       },
       false},
      {"connected, then disconnected for a while",
       [](Rig& r, FakePeerConnection& p) {
         r.session->HandleAnswer("a");
         p.changeState(PeerState::kConnected);
         p.changeState(PeerState::kDisconnected);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(true, 4u << 20, [](SessionOptions& o) {
      // Long enough for the test to act before it runs out, even on a loaded machine.
      o.answerLimit = 300ms;
      o.connectLimit = 300ms;
    });
    auto pc = rig.start();
    c.act(rig, *pc);
    if (!c.ends) {
      // Longer than 300 ms plus 300 ms, so even limits that run one after the other would have
      // ended the session by now.
      std::this_thread::sleep_for(700ms);  // both limits have passed
      EXPECT_TRUE(rig.owner.ended().empty());
      continue;
    }
    ASSERT_TRUE(rig.owner.waitEnded(1));
    EXPECT_EQ(rig.owner.ended()[0].reason,
              "The support connection ended. Get a new code to continue.");
  }
}

// ---- Close as a barrier ----

TEST(SessionBarrier, CloseWaitsForARunningHandlerAndNoneStartsAfterIt) {
  OpenRig rig;
  std::atomic<bool> inside{false}, release{false}, handlerDone{false}, closeReturned{false};
  std::atomic<bool> finishedBeforeClose{false};
  rig.onInput = [&](const Envelope& e) {
    if (e.payload != "slow") return;
    inside = true;
    while (!release.load())
      std::this_thread::sleep_for(1ms);
    finishedBeforeClose = !closeReturned.load();
    handlerDone = true;
  };
  rig.stream("input").deliver(wrapJson(48, "slow"));
  ASSERT_TRUE(eventually([&] { return inside.load(); }));

  std::thread closer([&] {
    rig.session->Close();
    closeReturned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closeReturned.load()) << "Close returned while a handler was still running";
  release = true;
  closer.join();
  EXPECT_TRUE(handlerDone.load());
  EXPECT_TRUE(finishedBeforeClose.load());

  // Messages after Close reach no handler, and nothing answers them.
  size_t inputsBefore = rig.inputsSeen().size();
  size_t ackBefore = rig.stream("ack").written().size();
  rig.stream("input").deliver(wrapJson(48, "late"));
  rig.stream("ack").deliver(R"({"Type":49,"Payload":"p"})");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rig.inputsSeen().size(), inputsBefore);
  EXPECT_EQ(rig.stream("ack").written().size(), ackBefore);
  // The four channels are detached and their callbacks unset.
  for (auto label : kChannelLabels) {
    EXPECT_FALSE(rig.session->channel(*channelByLabel(label)).isOpen()) << label;
    EXPECT_EQ(rig.session->channel(*channelByLabel(label)).send("x").message(),
              "data channel not open")
        << label;
    EXPECT_FALSE(rig.pc->channel(label)->openCallback()) << label;
    EXPECT_FALSE(rig.pc->channel(label)->closeCallback()) << label;
  }
  EXPECT_FALSE(rig.pc->candidateCallback());
  EXPECT_FALSE(rig.pc->stateCallback());
}

// The engine's thread may have taken a callback just before Close unset it: the callback then
// arrives after Close and must do nothing.
TEST(SessionBarrier, EngineCallbacksArrivingAfterCloseDoNothing) {
  struct Case {
    const char* name;
    // Takes the callback before Close and returns what calls it after.
    std::function<std::function<void()>(FakePeerConnection&)> take;
  } cases[] = {
      {"input opens",
       [](FakePeerConnection& p) {
         auto cb = p.channel("input")->openCallback();
         return [&p, cb] {
           p.channel("input")->open();  // marks it open; the callbacks now set are unset
           cb();
         };
       }},
      {"ack opens",
       [](FakePeerConnection& p) {
         auto cb = p.channel("ack")->openCallback();
         return [&p, cb] {
           p.channel("ack")->open();
           cb();
         };
       }},
      {"clipboard opens",
       [](FakePeerConnection& p) {
         auto cb = p.channel("clipboard")->openCallback();
         return [&p, cb] {
           p.channel("clipboard")->open();
           cb();
         };
       }},
      {"a local candidate",
       [](FakePeerConnection& p) {
         auto cb = p.candidateCallback();
         return [cb] { cb(localCand(3)); };
       }},
      {"state failed",
       [](FakePeerConnection& p) {
         auto cb = p.stateCallback();
         return [cb] { cb(PeerState::kFailed); };
       }},
      {"state closed",
       [](FakePeerConnection& p) {
         auto cb = p.stateCallback();
         return [cb] { cb(PeerState::kClosed); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto pc = rig.start();
    rig.session->HandleAnswer("answer");
    auto late = c.take(*pc);
    size_t hubCalls = rig.hub->calls().size();
    rig.session->Close();
    size_t afterClose = rig.hub->calls().size();
    EXPECT_EQ(afterClose, hubCalls + 1);  // CloseSession only
    late();
    std::this_thread::sleep_for(30ms);  // give a wrong task the chance to show
    EXPECT_EQ(rig.hub->calls().size(), afterClose) << "sent to the hub after Close";
    EXPECT_TRUE(rig.hub->callsOf("RelayIce").empty());
    EXPECT_TRUE(rig.owner.ended().empty());
    EXPECT_EQ(rig.screen->calls(), (std::vector<std::string>{"stop"}))
        << "no screen loop starts, no display list goes out";
    for (auto label : kChannelLabels) {
      EXPECT_FALSE(pc->channel(label)->detached()) << label << ": no reader started";
      EXPECT_TRUE(pc->channel(label)->stream()->written().empty()) << label;
      EXPECT_FALSE(rig.session->channel(*channelByLabel(label)).isOpen()) << label;
    }
  }
}

TEST(SessionBarrier, CloseFromInsideAHandlerDoesNotWaitForItself) {
  OpenRig rig;
  std::atomic<bool> closedInside{false};
  rig.onInput = [&](const Envelope&) {
    rig.session->Close();
    closedInside = true;
  };
  rig.stream("input").deliver(wrapJson(48, "close"));
  ASSERT_TRUE(eventually([&] { return closedInside.load(); }));
  rig.session->Close();  // from outside: returns, the first has finished
  EXPECT_EQ(rig.hub->callsOf("CloseSession").size(), 1u);
}

// ---- the "input" channel ending by itself ----

// Presses what the payload names, through the real record of what is held.
class HoldingInput final : public InputService {
 public:
  explicit HoldingInput(InputInjector& injector) : held(injector) {}
  void Handle(const Envelope& e) override {
    if (e.payload == "shift") held.Key(0x10, true, false);
    if (e.payload == "left") held.Button(MouseButton::kLeft, true);
    ++handled;
  }
  void Release() override { held.End(); }
  HeldInput held;
  std::atomic<int> handled{0};
};

TEST(SessionInputEnding, ReleasesWhatIsHeldAndEndsTheSession) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeDataChannel&)> end;
  } cases[] = {
      {"a message over the limit",
       [](fake::FakeDataChannel& ch) { ch.stream()->deliver(std::string(4096 + 1, 'x')); }},
      {"a full inbox", [](fake::FakeDataChannel& ch) { ch.stream()->overflow(); }},
      {"the viewer closes it alone", [](fake::FakeDataChannel& ch) { ch.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_shared<FakeOwner>();
    auto hub = std::make_shared<FakeSignaler>();
    hub->results["VelloqTurnConfig"] = R"({"iceServers":[]})";
    FakePeerFactory peers;
    FakeInputInjector injector;
    HoldingInput* input = nullptr;
    SessionOptions o;
    o.peers = &peers;
    o.readBufferBytes = 4096;
    o.services = [&](const SessionLink&) {
      SessionServices services;
      auto in = std::make_unique<HoldingInput>(injector);
      input = in.get();
      services.input = std::move(in);
      return services;
    };
    auto session = NewSession({owner, hub, 7, "tech-1", true, false, nullptr}, std::move(o));
    ASSERT_FALSE(session->Start());
    auto pc = peers.last();
    for (auto label : kChannelLabels)
      pc->channel(label)->open();
    auto& channel = *pc->channel("input");
    channel.stream()->deliver(wrapJson(msg::kInputKeyEvent, "shift"));
    channel.stream()->deliver(wrapJson(msg::kInputMouseButton, "left"));
    ASSERT_TRUE(eventually([&] { return input->handled.load() == 2; }));
    ASSERT_EQ(input->held.down(), (std::set<std::uint16_t>{0x10}));

    c.end(channel);
    ASSERT_TRUE(owner->waitEnded(1));
    EXPECT_EQ(owner->ended()[0].reason,
              "The support connection ended. Get a new code to continue.");
    // Released before the owner was told, and nothing injected after.
    EXPECT_TRUE(input->held.ended());
    EXPECT_TRUE(input->held.down().empty());
    EXPECT_TRUE(input->held.buttons().empty());
    auto events = injector.events();
    ASSERT_GE(events.size(), 4u);
    std::multiset<std::string> releases(events.end() - 2, events.end());
    EXPECT_EQ(releases, (std::multiset<std::string>{"key 0x10 up", "button left up"}));
    EXPECT_FALSE(session->channel(ChannelKind::kInput).isOpen());
    // The other channels were not the reason: still open until the owner closes.
    EXPECT_TRUE(session->channel(ChannelKind::kAck).isOpen());
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(owner->ended().size(), 1u) << "told once";
    session->Close();
  }
}

TEST(SessionInputEnding, AnotherChannelEndingAloneEndsNothing) {
  for (const char* label : {"clipboard", "files", "ack"}) {
    SCOPED_TRACE(label);
    OpenRig rig(true, 64);
    rig.stream(label).deliver(std::string(65, 'x'));
    ASSERT_TRUE(eventually([&] { return rig.stream(label).closedByHost(); }));
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(rig.owner.ended().empty());
    EXPECT_TRUE(rig.session->channel(ChannelKind::kInput).isOpen());
  }
}

// ---- remote candidates before the answer ----

TEST(SessionCandidates, RemoteOnesBeforeTheAnswerAreBounded) {
  struct Case {
    const char* name;
    size_t count;
    size_t lineBytes;
    size_t kept;
  } cases[] = {
      {"within the bound", kMaxPendingRemoteIce, 60, kMaxPendingRemoteIce},
      {"too many", kMaxPendingRemoteIce + 50, 60, kMaxPendingRemoteIce},
      {"too long", 100, 10000, kMaxPendingIceBytes / 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto pc = rig.start();
    for (size_t i = 0; i < c.count; ++i) {
      std::string line = "candidate:" + std::to_string(i) + " ";
      line += std::string(c.lineBytes - line.size(), 'x');
      rig.session->HandleRemoteIce(line, "0", 0);
    }
    rig.session->HandleAnswer("answer");
    ASSERT_TRUE(pc->waitRemoteCandidates(c.kept, kWait));
    auto added = pc->remoteCandidates();
    ASSERT_EQ(added.size(), c.kept);
    // The first ones are kept, in their order; the extra ones dropped.
    for (size_t i = 0; i < c.kept; ++i)
      EXPECT_TRUE(added[i].candidate.starts_with("candidate:" + std::to_string(i) + " ")) << i;
    // After the answer they go straight through again.
    rig.session->HandleRemoteIce("candidate:after 1 udp 1 127.0.0.1 9 typ host", "0", 0);
    ASSERT_TRUE(pc->waitRemoteCandidates(c.kept + 1, kWait));
  }
}

}  // namespace
}  // namespace ov
