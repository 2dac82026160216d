// The three REST calls against a local server, for the answers the development server never
// gives, and the TLS name each call verifies.

#include <gtest/gtest.h>

#include "base/json.h"
#include "frame/config.h"
#include "platform/fake/fake_unattended.h"
#include "test_pki.h"
#include "test_servers.h"
#include "unattended/registration.h"

namespace ov {
namespace {

using ov::testing::SimpleRequest;
using ov::testing::TestHttpServer;

// A server that gives one fixed raw answer and keeps the last request.
struct OneAnswer {
  // Raw HTTP response text, returned unchanged for each request, whatever its path or body.
  std::string answer;
  SimpleRequest last;
  // The handler captures this, so a OneAnswer must stay where it was built. The server is declared
  // last and so is destroyed first, while the two strings its handler uses still exist.
  TestHttpServer server{[this](const SimpleRequest& r) {
    last = r;
    return answer;
  }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
};

// The client and the places come before reg, which is built from both. The trust roots are empty
// because the tests using this rig call plain http addresses.
struct Rig {
  FakePlaces places;
  HttpClient http{TlsConfig{"localhost", TrustRoots::fromPem({}, {})}};
  Registration reg{http, places};
};

// Whole strings are compared, so a change of key order or spacing fails as surely as a wrong
// value. The keys stand in alphabetical order.
TEST(RegistrationBodies, KeysInOrderAndTheTokenOnlyWhenThere) {
  Rig rig;
  const std::string version(kVersion);
  EXPECT_EQ(rig.reg.registerBody("VLW7-1", ""),
            "{\"hostVersion\":\"" + version +
                "\",\"machineFingerprint\":\"VLW7-1\",\"machineName\":"
                "\"test-host\",\"osVersion\":\"Test OS, kernel 1.0 (Velloq for Linux)\"}");
  // A non-empty token adds refreshToken at the end; with the empty token above, the key is absent
  // rather than sent as an empty string.
  EXPECT_EQ(rig.reg.registerBody("VLW7-1", "t"),
            "{\"hostVersion\":\"" + version +
                "\",\"machineFingerprint\":\"VLW7-1\",\"machineName\":"
                "\"test-host\",\"osVersion\":\"Test OS, kernel 1.0 (Velloq for Linux)\","
                "\"refreshToken\":\"t\"}");
  HostSettings s{.uniqueId = "123456789", .refreshToken = "t"};
  EXPECT_EQ(
      rig.reg.heartbeatBody(s),
      "{\"hostVersion\":\"" + version +
          "\",\"machineName\":\"test-host\",\"osVersion\":\"Test OS, "
          "kernel 1.0 (Velloq for Linux)\",\"refreshToken\":\"t\",\"uniqueId\":\"123456789\"}");
  EXPECT_EQ(Registration::turnBody("123456789", "t"),
            "{\"refreshToken\":\"t\",\"uniqueId\":\"123456789\"}");
  // All trailing slashes of the base are dropped before the path is joined: two plus the path's
  // own slash give one.
  EXPECT_EQ(endpointUrl("https://a.example//", "/api/hosts/register"),
            "https://a.example/api/hosts/register");
  std::string fp = newFingerprint();
  // 5 characters of prefix plus 16 upper-case hex digits make 21.
  EXPECT_EQ(fp.size(), 21u);
  EXPECT_EQ(fp.substr(0, 5), "VLW7-");
  // The search starts at index 5 because the prefix itself holds characters that are not hex
  // digits.
  EXPECT_EQ(fp.find_first_not_of("0123456789ABCDEF", 5), std::string::npos) << fp;
  EXPECT_NE(newFingerprint(), fp);
}

TEST(RegisterHost, AnswersTheDevelopmentServerNeverGives) {
  // 2 spaces + 298 x + 4 = 304 bytes. The expected message holds just the 298 x, so the body is
  // cut to 300 bytes first and trimmed afterwards; trimming first would let "TA" through.
  const std::string longBody = "  " + std::string(298, 'x') + "TAIL";
  struct Case {
    std::string answer;
    std::string error;  // empty: success
  };
  // A 201 is a failure although it is a 2xx status. With an empty body the message keeps the space
  // after the status text. A 200 still needs a nine-character ID and a non-empty token, while key
  // case and text after the JSON object do not matter.
  const Case cases[] = {
      {TestHttpServer::response(201, "Created", " made \n"),
       "registration failed: 201 Created made"},
      {TestHttpServer::response(201, "Created", ""), "registration failed: 201 Created "},
      {TestHttpServer::response(403, "Forbidden", longBody),
       "registration failed: 403 Forbidden " + std::string(298, 'x')},
      {TestHttpServer::response(200, "OK", "{\"uniqueId\":\"12345678\",\"refreshToken\":\"t\"}"),
       "registration returned an invalid device ID"},
      {TestHttpServer::response(200, "OK", "{\"uniqueId\":\"123456789\",\"refreshToken\":\"\"}"),
       "registration returned an invalid device ID"},
      {TestHttpServer::response(200, "OK",
                                "{\"UNIQUEID\":\"123456789\",\"refreshToken\":\"t\"} trailing"),
       ""},
      {TestHttpServer::response(200, "OK", "[1]"), "json: cannot unmarshal array into object"},
  };
  Rig rig;
  for (const Case& c : cases) {
    // A new server for each case, so last holds this case's request and not an earlier one.
    OneAnswer srv{c.answer};
    // The three extra slashes must not reach the request target, which is checked next.
    auto r = rig.reg.registerHost(srv.base() + "///", "VLW7-1", "");
    EXPECT_EQ(srv.last.target, "/api/hosts/register");
    EXPECT_NE(srv.last.headers.find("Content-Type: application/json"), std::string::npos);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->uniqueId, "123456789");
    } else {
      ASSERT_FALSE(r.ok()) << c.answer;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(HeartbeatAndTurn, StatusCodesAndTheirErrors) {
  Rig rig;
  // For a heartbeat, a 404 comes back as a value and not as an error, so the caller can tell an
  // unknown device from a failed call.
  OneAnswer gone{TestHttpServer::response(404, "Not Found", "{\"error\":\"unknown device\"}")};
  HostSettings s{.uniqueId = "123456789", .refreshToken = "t", .serverUrl = gone.base() + "/"};
  auto status = rig.reg.sendHeartbeat(s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 404);
  EXPECT_EQ(gone.last.target, "/api/hosts/heartbeat");

  // For TURN credentials a status of 500 is an error. Its message leaves out the body "x", whereas
  // a failed registration quotes the body.
  OneAnswer broken{TestHttpServer::response(500, "Internal Server Error", "x")};
  auto turn = rig.reg.hostTurnConfig(broken.base(), "123456789", "t");
  ASSERT_FALSE(turn.ok());
  EXPECT_EQ(turn.error().message(), "TURN credentials: 500 Internal Server Error");

  // Here urls is an array where the parser takes a string, so a 200 answer still ends in an error.
  OneAnswer arrays{TestHttpServer::response(
      200, "OK", "{\"iceServers\":[{\"urls\":[\"turn:a\"],\"username\":\"u\"}]}")};
  auto bad = rig.reg.hostTurnConfig(arrays.base(), "123456789", "t");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("cannot unmarshal array into string"), std::string::npos)
      << bad.error().message();

  // Nothing is expected to listen on port 1. Without an HTTP answer there is no status to return,
  // so the result is an error.
  auto unreachable = rig.reg.sendHeartbeat(HostSettings{.serverUrl = "http://127.0.0.1:1"});
  EXPECT_FALSE(unreachable.ok());
}

// The shared client is made for the configured server's name; each call verifies the name of
// the address it actually calls, so an installed host reaches its stored address when started
// at sign-in without RC_SERVER.
TEST(RegistrationTls, VerifiesTheNameOfTheAddressCalled) {
  using namespace ov::testing;
  // Both server certificates are signed by this one root, which the client trusts, so the name is
  // the difference that decides between success and refusal.
  TestCert root = makeSelfSigned({.commonName = "Test Root", .isCa = true});
  TestCert localhost = makeSigned(root, {.commonName = "localhost", .dnsNames = {"localhost"}});
  TestCert other = makeSigned(root, {.commonName = "other", .dnsNames = {"other.example"}});
  const std::string answer =
      TestHttpServer::response(200, "OK", "{\"uniqueId\":\"123456789\",\"refreshToken\":\"t\"}");
  FakePlaces places;
  // The configured name matches neither certificate. The first call can therefore succeed only if
  // the name is taken from the URL.
  HttpClient http(TlsConfig{"support.ostrane.com", TrustRoots::fromPem({root.certPem()}, {})});
  Registration reg(http, places);

  TestHttpServer right([&](const SimpleRequest&) { return answer; }, {.chain = {localhost}});
  auto ok = reg.registerHost("https://localhost:" + std::to_string(right.port()), "VLW7-1", "");
  ASSERT_TRUE(ok.ok()) << ok.error().message();

  // Dialled as localhost but presenting a certificate for other.example: the chain is good and the
  // name is not, so the call must fail before the valid answer is used.
  TestHttpServer wrong([&](const SimpleRequest&) { return answer; }, {.chain = {other}});
  auto refused =
      reg.registerHost("https://localhost:" + std::to_string(wrong.port()), "VLW7-1", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace ov
