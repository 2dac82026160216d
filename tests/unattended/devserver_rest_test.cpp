// Registration, heartbeat and TURN credentials against the development server, over http and
// over https with a certificate for the address called.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "e2e_process.h"
#include "platform/fake/fake_unattended.h"
#include "test_pki.h"
#include "unattended/registration.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
const std::string kSource = OV_SOURCE_DIR;

struct DevServer {
  std::optional<e2e::Child> child;
  std::string url;
  std::string controlToken;  // for the X-Control-Token header of control requests
  explicit DevServer(std::vector<std::string> extra = {}) {
    if (!std::filesystem::exists(kSource + "/tools/devserver/node_modules/ws")) {
      e2e::runShell("cd '" + kSource + "/tools/devserver' && npm ci --no-audit --no-fund >&2");
    }
    std::vector<std::string> args = {"node",
                                     kSource + "/tools/devserver/server.js",
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     "0",
                                     "--control",
                                     "--turn-url",
                                     "turn:127.0.0.1:3478",
                                     "--turn-username",
                                     "velloq",
                                     "--turn-credential",
                                     "turn-secret"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto started = e2e::Child::start(args);
    if (!started) return;
    child.emplace(std::move(*started));
    auto line = child->readLine(20s);
    if (!line || !line->starts_with("listening ")) return;
    // With --control the token follows on the next line.
    auto token = child->readLine(20s);
    if (!token || !token->starts_with("control-token ")) return;
    url = line->substr(10);
    controlToken = token->substr(14);
  }
};

// Members are built in the order declared, and reg is made from http and places, so it has to stay
// last. The trust roots are empty because this rig calls the server over plain http.
struct Rig {
  FakePlaces places;
  HttpClient http{TlsConfig{"127.0.0.1", TrustRoots::fromPem({}, {})}};
  Registration reg{http, places};
};

TEST(DevServerRest, RegisterHeartbeatAndTurn) {
  DevServer server;
  ASSERT_FALSE(server.url.empty()) << "the development server did not start";
  Rig rig;
  const std::string fingerprint = newFingerprint();

  auto first = rig.reg.registerHost(server.url + "/", fingerprint, "");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->uniqueId.size(), 9u);
  EXPECT_FALSE(first->refreshToken.empty());

  // Again with its token: the same ID and a renewed token.
  auto again = rig.reg.registerHost(server.url, fingerprint, first->refreshToken);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->uniqueId, first->uniqueId);
  EXPECT_NE(again->refreshToken, first->refreshToken);

  HostSettings settings{.uniqueId = again->uniqueId,
                        .refreshToken = again->refreshToken,
                        .serverUrl = server.url + "//"};
  auto alive = rig.reg.sendHeartbeat(settings);
  ASSERT_TRUE(alive.ok()) << alive.error().message();
  EXPECT_EQ(*alive, 200);
  HostSettings stale = settings;
  stale.refreshToken = first->refreshToken;
  EXPECT_EQ(*rig.reg.sendHeartbeat(stale), 401);

  auto turn = rig.reg.hostTurnConfig(server.url, settings.uniqueId, settings.refreshToken);
  ASSERT_TRUE(turn.ok()) << turn.error().message();
  ASSERT_EQ(turn->iceServers.size(), 1u);
  EXPECT_EQ(turn->iceServers[0].urls, "turn:127.0.0.1:3478");
  EXPECT_EQ(turn->iceServers[0].username, "velloq");
  EXPECT_EQ(turn->iceServers[0].credential, "turn-secret");
  EXPECT_EQ(turn->iceTransportPolicy, "all");

  // The server forgets the device: heartbeats answer 404 (the presence loop re-registers).
  auto forgot = rig.http.send({.method = "POST",
                               .url = server.url + "/control/forget-device",
                               .body = "{\"deviceId\":\"" + settings.uniqueId + "\"}",
                               .headers = {{"Content-Type", "application/json"},
                                           {"X-Control-Token", server.controlToken}}});
  ASSERT_TRUE(forgot.ok() && forgot->status == 200);
  EXPECT_EQ(*rig.reg.sendHeartbeat(settings), 404);
  auto noTurn = rig.reg.hostTurnConfig(server.url, settings.uniqueId, settings.refreshToken);
  ASSERT_FALSE(noTurn.ok());
  EXPECT_EQ(noTurn.error().message(), "TURN credentials: 404 Not Found");
}

// The shared client was made for another server's name (RC_SERVER's, or the default at sign-in);
// registering at a stored https address still verifies that address's own name.
TEST(DevServerRest, HttpsVerifiesTheAddressCalled) {
  using namespace ov::testing;
  ScratchDir dir;
  TestCert root = makeSelfSigned({.commonName = "Dev Root", .isCa = true});
  TestCert leaf = makeSigned(root, {.commonName = "localhost", .dnsNames = {"localhost"}});
  writeFileText(dir.path() + "/cert.pem", leaf.certPem());
  writeFileText(dir.path() + "/key.pem", leaf.keyPem(), 0600);
  DevServer server({"--tls-cert", dir.path() + "/cert.pem", "--tls-key", dir.path() + "/key.pem"});
  // This prefix check also catches a failed start, since url would then be empty.
  ASSERT_EQ(server.url.rfind("https://127.0.0.1:", 0), 0u) << server.url;
  std::string port = server.url.substr(server.url.rfind(':') + 1);

  FakePlaces places;
  // The name configured here matches neither address called below, so the first registration can
  // succeed only if the name to verify comes from the URL.
  HttpClient http(TlsConfig{"support.ostrane.com", TrustRoots::fromPem({root.certPem()}, {})});
  Registration reg(http, places);
  auto ok = reg.registerHost("https://localhost:" + port, newFingerprint(), "");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The certificate names localhost only: the same server under its address is refused.
  auto refused = reg.registerHost("https://127.0.0.1:" + port, newFingerprint(), "");
  // Both calls trust the same root and reach the same port, so the host name alone makes the
  // difference.
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace ov
