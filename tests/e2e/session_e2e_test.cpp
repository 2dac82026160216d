// The host's session against real viewers, through the development support server: this test
// plays the attended owner (code, approval, session) with the real hub client and the real
// WebRTC engine; a viewer script (headless Chromium with the viewer page, or node-datachannel)
// plays the technician. With coturn on 127.0.0.1 and the relay-only policy, only relayed
// candidates may be used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/json.h"
#include "base/sync.h"
#include "e2e_process.h"
#include "frame/http_client.h"
#include "frame/trust.h"
#include "hub_relay.h"
#include "platform/webrtc/webrtc_peer.h"
#include "session/session.h"
#include "signalling/hub.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::HubRelay;
using Json = json::Json;

const std::string kSource = OV_SOURCE_DIR;
const std::string kE2e = kSource + "/tests/e2e";

// Installs what the test needs when it is missing: the browser, the TURN server and the
// viewer scripts' packages.
void ensureTools() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (e2e::runShell("command -v chromium >/dev/null && command -v turnserver >/dev/null") != 0) {
      e2e::runShell(
          "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends chromium "
          "coturn >&2");
    }
    if (!std::filesystem::exists(kE2e + "/node_modules/playwright-core") ||
        !std::filesystem::exists(kE2e + "/node_modules/node-datachannel")) {
      e2e::runShell("cd '" + kE2e + "' && npm ci --no-audit --no-fund >&2");
    }
    if (!std::filesystem::exists(kSource + "/tools/devserver/node_modules/ws")) {
      e2e::runShell("cd '" + kSource + "/tools/devserver' && npm ci --no-audit --no-fund >&2");
    }
  });
}

// A key of a JSON object without regard to letter case.
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return &*it;
  }
  return nullptr;
}

// The hub as the session sees it, noting every candidate the host relays.
class RecordingSignaler final : public Signaler {
 public:
  explicit RecordingSignaler(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  Error Send(std::string_view method, HubArgs args) override {
    if (method == "RelayIce" && args.size() > 1) {
      std::lock_guard lock(mu_);
      relayed_.push_back(args[1].json());
    }
    return hub_->Send(method, std::move(args));
  }
  Result<json::RawJson> InvokeTimeoutRaw(Duration limit, std::string_view method,
                                         HubArgs args) override {
    return hub_->InvokeTimeoutRaw(limit, method, std::move(args));
  }
  std::vector<std::string> relayed() const {
    std::lock_guard lock(mu_);
    return relayed_;
  }

 private:
  const std::shared_ptr<Hub> hub_;
  mutable std::mutex mu_;  // guards relayed_
  std::vector<std::string> relayed_;
};

// The attended owner's part, just enough to run one session.
class Owner final : public SessionOwner {
 public:
  bool sessionAdmitted(const RemoteSession&) override { return true; }
  void sessionEnded(const RemoteSession&, std::string_view reason) override {
    std::lock_guard lock(mu_);
    ended_.emplace_back(reason);
  }
  void sessionNotice(std::string_view) override {}

  void input(const Envelope& e) {
    std::lock_guard lock(mu_);
    inputs_.push_back(e);
    cv_.notify_all();
  }
  // Waits for an input envelope with a payload of `payloadLength` bytes.
  std::optional<Envelope> waitInput(size_t payloadLength, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Envelope> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : inputs_) {
        if (e.payload.size() == payloadLength) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<std::string> ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<Envelope> inputs_;
  std::vector<std::string> ended_;
};

struct Case {
  const char* name;
  const char* script;
  bool relay;
  bool fourMiB;  // the viewer also sends a 4 MiB message
  // The viewer's own side relays too (libdatachannel's ICE agent does not apply a relay-only
  // policy to itself, so with it only the host's side of the pair is relayed).
  bool viewerRelays;
  int throughputMessages;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SessionE2e : public ::testing::TestWithParam<Case> {};

// Reads the viewer's event lines until one named `want`; fails on an "error" event.
std::optional<Json> nextEvent(Child& viewer, const std::string& want,
                              std::chrono::milliseconds limit = 90s) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no \"" << want << "\" from the viewer in time";
      return std::nullopt;
    }
    auto line = viewer.readLine(left);
    if (!line) {
      ADD_FAILURE() << "the viewer ended or went quiet before \"" << want << "\"";
      return std::nullopt;
    }
    Json j = Json::parse(*line, nullptr, false);
    if (j.is_discarded() || !j.contains("event")) {
      std::cerr << "[viewer] " << *line << "\n";
      continue;
    }
    std::string event = j["event"];
    if (event == "error") {
      ADD_FAILURE() << "viewer error: " << j.value("message", "");
      return std::nullopt;
    }
    if (event == want) return j;
    std::cerr << "[viewer] " << *line << "\n";
  }
}

TEST_P(SessionE2e, ConnectsThroughTheDevelopmentServer) {
  const Case& c = GetParam();
  ensureTools();

  // TURN server on 127.0.0.1 with a test user, when the case asks for relaying.
  std::optional<Child> turn;
  std::vector<std::string> serverArgs = {
      "node", kSource + "/tools/devserver/server.js", "--host", "127.0.0.1", "--port", "0"};
  if (c.relay) {
    int port = e2e::freePort();
    int relayBase = 40000 + (getpid() % 200) * 100;
    auto started = Child::start(
        {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
         "--listening-port=" + std::to_string(port), "--lt-cred-mech", "--user=velloq:e2e-secret",
         "--realm=velloq-e2e", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
         "--min-port=" + std::to_string(relayBase), "--max-port=" + std::to_string(relayBase + 99),
         "--log-file=stdout", "--simple-log"});
    ASSERT_TRUE(started) << "cannot start turnserver";
    turn.emplace(std::move(*started));
    ASSERT_TRUE(e2e::waitListening(port, 10s)) << "turnserver does not listen";
    std::string url = "turn:127.0.0.1:" + std::to_string(port);
    serverArgs.insert(serverArgs.end(),
                      {"--turn-url", url, "--turn-username", "velloq", "--turn-credential",
                       "e2e-secret", "--ice-policy", "relay"});
  }

  // The development server.
  auto server = Child::start(serverArgs);
  ASSERT_TRUE(server);
  auto listening = server->readLine(20s);
  ASSERT_TRUE(listening && listening->starts_with("listening ")) << listening.value_or("");
  std::string url = listening->substr(std::string("listening ").size());

  // The host's hub connection and its handlers.
  HttpClient http(tlsConfig("127.0.0.1"));
  HubOptions hubOptions;
  hubOptions.proxyEnvironment = ProxyEnvironment{};
  auto dialed = DialHub(Clock::now() + 20s, {}, url, http, hubOptions);
  ASSERT_TRUE(dialed) << dialed.error().message();
  std::shared_ptr<Hub> hub = *dialed;
  auto signaler = std::make_shared<RecordingSignaler>(hub);

  auto ownerHeld = std::make_shared<Owner>();  // the session holds its owner weakly
  Owner& owner = *ownerHeld;
  HubRelay hubSide(*hub);
  auto current = [&] { return hubSide.session(); };

  auto created = hub->InvokeTimeoutRaw(10s, "CreateVelloq");
  ASSERT_TRUE(created) << created.error().message();
  auto codeRecord = json::Object::parse(created->text);
  ASSERT_TRUE(codeRecord);
  std::string code;
  ASSERT_FALSE(codeRecord->get("code", code));

  // The technician asks with the code; the host allows clipboard but not files.
  auto viewer = Child::start({"node", kE2e + "/" + c.script, "--server", url, "--code", code});
  ASSERT_TRUE(viewer);
  auto requestId = hubSide.requests().popFor(60s);
  ASSERT_TRUE(requestId) << "no request from the viewer";
  std::optional<std::string> technician;
  ASSERT_FALSE(hub->InvokeTimeout(
      10s, &technician, "ApproveVelloqV2",
      {*requestId, true,
       json::RawJson{R"({"protocolVersion":2,"clipboard":true,"files":false})"}}));
  ASSERT_TRUE(technician && !technician->empty());

  auto peers = newWebRtcPeerFactory();
  SessionOptions options;
  options.peers = peers.get();
  options.services = [&owner](const SessionLink&) {
    SessionServices services;
    services.input = inputFrom([&owner](const Envelope& e) { owner.input(e); });
    return services;
  };
  hubSide.setSession(
      NewSession({ownerHeld, signaler, 1, *technician, false, true, nullptr}, std::move(options)));
  Error started = current()->Start();
  ASSERT_FALSE(started) << started.message();

  // The four channels, in order; the host configuration with what the session serves.
  auto channels = nextEvent(*viewer, "channels");
  ASSERT_TRUE(channels);
  EXPECT_EQ((*channels)["order"], Json::parse(R"(["input","clipboard","files","ack"])"));
  auto config = nextEvent(*viewer, "hostConfig");
  ASSERT_TRUE(config);
  const Json& cfg = (*config)["config"];
  const Json* perms = field(cfg, "velloq");
  ASSERT_TRUE(perms && perms->is_object()) << cfg.dump();
  EXPECT_EQ(*field(*perms, "protocolVersion"), 2);
  // No clipboard service is wired here, so copy and paste is not announced although allowed.
  EXPECT_EQ(*field(*perms, "clipboard"), false);
  EXPECT_EQ(*field(*perms, "files"), false);
  EXPECT_EQ(*field(cfg, "maxFileSizeBytes"), 104857600);
  // The display list comes from the screen service, which this test does not wire.

  // Ping and pong, byte for byte.
  auto pong = nextEvent(*viewer, "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["got"], (*pong)["sent"]);

  // Large messages from the viewer arrive whole.
  for (int i = 0; i < (c.fourMiB ? 2 : 1); ++i) {
    auto sent = nextEvent(*viewer, "sent");
    ASSERT_TRUE(sent);
    size_t bytes = (*sent)["bytes"], payloadLength = (*sent)["payloadLength"];
    auto got = owner.waitInput(payloadLength, 30s);
    ASSERT_TRUE(got) << "no " << bytes << "-byte message at the host";
    EXPECT_EQ(got->type, msg::kInputText);
    EXPECT_EQ(wrapJson(got->type, got->payload).size(), bytes);
    std::string text = got->payload.substr(9, got->payload.size() - 11);
    EXPECT_EQ(got->payload.substr(0, 9), R"({"Text":")");
    EXPECT_EQ(std::count(text.begin(), text.end(), 'a'), static_cast<long>(text.size()));
  }
  ASSERT_TRUE(nextEvent(*viewer, "ready"));

  // Relay only: both ends of the chosen pair are relayed, and so is every host candidate.
  if (c.relay) {
    viewer->writeLine(R"({"cmd":"pair"})");
    auto pair = nextEvent(*viewer, "pair");
    ASSERT_TRUE(pair);
    EXPECT_EQ((*pair)["remote"], "relay") << pair->dump();  // the host's end
    if (c.viewerRelays) {
      EXPECT_EQ((*pair)["local"], "relay") << pair->dump();
    }
    auto relayed = signaler->relayed();
    EXPECT_FALSE(relayed.empty());
    for (const auto& line : relayed) {
      EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
    }
  }

  // Host to viewer: 60000-byte messages under the 1 MiB buffered mark; the figure is printed.
  if (c.throughputMessages > 0) {
    const size_t kSize = 60000;
    viewer->writeLine(R"({"cmd":"expect","count":)" + std::to_string(c.throughputMessages) + "}");
    ASSERT_TRUE(nextEvent(*viewer, "expecting"));
    Dchan& files = current()->channel(ChannelKind::kFiles);
    std::string message(kSize, '\0');
    auto t0 = Clock::now();
    for (int i = 0; i < c.throughputMessages; ++i) {
      for (size_t j = 0; j < kSize; ++j)
        message[j] = static_cast<char>((i + j) & 0xff);
      auto limit = Clock::now() + 15s;
      while (files.buffered() + kSize > kBufferedHighMark && Clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_FALSE(files.send(message)) << "message " << i;
    }
    auto received = nextEvent(*viewer, "received", 120s);
    ASSERT_TRUE(received);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double bytes = (*received)["bytes"];
    EXPECT_EQ(bytes, static_cast<double>(kSize) * c.throughputMessages);
    std::cout << "host->viewer throughput, " << c.name << ", " << kSize
              << "-byte messages: " << (bytes / 1e6 / seconds) << " MB/s (" << bytes / 1e6
              << " MB in " << seconds << " s)" << std::endl;
    RecordProperty("throughput_mb_per_s", std::to_string(bytes / 1e6 / seconds));
  }

  EXPECT_TRUE(owner.ended().empty()) << owner.ended()[0];
  current()->Close();
  viewer->writeLine(R"({"cmd":"quit"})");
  viewer->wait(10s);
  hub->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Viewers, SessionE2e,
    ::testing::Values(Case{"chromium", "viewer_chromium.mjs", false, false, true, 400},
                      Case{"node_datachannel", "viewer_ndc.mjs", false, true, false, 400},
                      Case{"chromium_turn_relay", "viewer_chromium.mjs", true, false, true, 0},
                      Case{"node_datachannel_turn_relay", "viewer_ndc.mjs", true, true, false, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ov
