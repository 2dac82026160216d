#include "frame/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "test_pki.h"
#include "test_servers.h"

namespace ov {
namespace {

using testing::SimpleRequest;
using testing::TestHttpServer;

HttpClient plainClient(HttpClientOptions options = {}) {
  return HttpClient(TlsConfig{"localhost", TrustRoots::fromPem({}, {})}, options);
}

TEST(HttpClient, PostCarriesBodyAndReportsStatusText) {
  std::string seenBody, seenTarget;
  TestHttpServer srv([&](const SimpleRequest& r) {
    seenBody = r.body;
    seenTarget = r.target;
    return TestHttpServer::response(503, "Service Unavailable", "busy");
  });
  HttpClient client = plainClient();
  auto r = client.send({.method = "POST",
                        .url = "http://127.0.0.1:" + std::to_string(srv.port()) +
                               "/hubs/remote/negotiate?negotiateVersion=1",
                        .body = "{\"a\":1}",
                        .headers = {{"Content-Type", "application/json"}}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->statusText, "503 Service Unavailable");
  EXPECT_EQ(r->body, "busy");
  EXPECT_EQ(seenBody, "{\"a\":1}");
  EXPECT_EQ(seenTarget, "/hubs/remote/negotiate?negotiateVersion=1");
}

TEST(HttpClient, TimeLimitAndCancellation) {
  TestHttpServer silent([](const SimpleRequest&) {
    // The server stays quiet for 1500 ms, well past the 300 ms limit and the 100 ms cancellation
    // below, so both calls have to be ended from the client's side.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::string();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  HttpClient client = plainClient({.totalTimeout = std::chrono::milliseconds(300)});
  auto timedOut = client.send({.url = url});
  ASSERT_FALSE(timedOut.ok());
  // Leaving out the first letter lets the search match both "Timed out" and "timed out".
  EXPECT_NE(timedOut.error().message().find("imed out"), std::string::npos)
      << timedOut.error().message();

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  HttpClient patient = plainClient();
  // time_point::max() puts the deadline out of reach, so the stop request is what should end this
  // call.
  auto cancelled =
      patient.send({.url = url}, std::chrono::steady_clock::time_point::max(), stop.get_token());
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "context canceled");

  // A deadline that has already passed must fail the call too.
  auto past =
      patient.send({.url = url}, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(past.ok());
}

TEST(HttpClient, OversizedBodyIsAnError) {
  TestHttpServer big([](const SimpleRequest&) {
    return TestHttpServer::response(200, "OK", std::string(4096, 'x'));
  });
  // The 4096 byte body is four times this limit. The call must fail as a whole, not return the
  // first 1024 bytes.
  HttpClient client = plainClient({.maxBodyBytes = 1024});
  auto r = client.send({.url = "http://127.0.0.1:" + std::to_string(big.port()) + "/"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("too large"), std::string::npos);
}

TEST(HttpClient, HttpsGoesThroughTheProxyFromTheEnvironment) {
  auto root = testing::makeSelfSigned({.commonName = "Root", .isCa = true});
  auto leaf = testing::makeSigned(root, {.commonName = "rest.test", .dnsNames = {"rest.test"}});
  TestHttpServer srv(
      [](const SimpleRequest&) { return TestHttpServer::response(200, "OK", "via proxy"); },
      {.chain = {leaf}});
  // The proxy is given the port of the local TLS server, so a tunnel asked for under the name
  // rest.test ends there, and the certificate for that name verifies against the test root.
  testing::TestProxy proxy(srv.port());
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  HttpClient client(TlsConfig{"rest.test", TrustRoots::fromPem({root.certPem()}, {})});
  auto r =
      client.send({.method = "POST", .url = "https://rest.test/api/hosts/heartbeat", .body = "{}"});
  ::setenv("NO_PROXY", "rest.test", 1);
  // The same client is used again after NO_PROXY is set, so it must look at the environment for
  // each send and not just when it is constructed.
  auto bypass =
      client.send({.method = "POST", .url = "https://rest.test/api/hosts/heartbeat", .body = "{}"});
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("NO_PROXY");
  // The variables are removed before the first assertion, since a failing ASSERT would leave them
  // set for later tests in this process.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  // Counted after both sends, so a single line also shows that the bypassed request did not reach
  // the proxy. The CONNECT line names port 443 although the URL gives none.
  ASSERT_EQ(proxy.requestLines().size(), 1u);
  EXPECT_EQ(proxy.requestLines()[0], "CONNECT rest.test:443 HTTP/1.1");
  EXPECT_FALSE(bypass.ok()) << "NO_PROXY sends it direct, where rest.test does not resolve";
}

// A redirect is never followed, whatever its status and target: not to plain http, not to
// another host. The body (a refresh token) reaches the configured server once and nowhere else.
TEST(HttpClient, RedirectsAreNotFollowed) {
  auto root = testing::makeSelfSigned({.commonName = "Root", .isCa = true});
  auto leaf = testing::makeSigned(root, {.commonName = "localhost", .dnsNames = {"localhost"}});
  auto other = testing::makeSigned(root, {.commonName = "other", .ipNames = {"127.0.0.1"}});
  std::atomic<int> reachedTls{0}, reachedPlain{0};
  TestHttpServer tlsTarget(
      [&](const SimpleRequest&) {
        ++reachedTls;
        return TestHttpServer::response(200, "OK", "{}");
      },
      {.chain = {other}});
  TestHttpServer plainTarget([&](const SimpleRequest&) {
    ++reachedPlain;
    return TestHttpServer::response(200, "OK", "{}");
  });
  const std::string plainUrl =
      "http://127.0.0.1:" + std::to_string(plainTarget.port()) + "/api/hosts/register";
  const std::string otherHostUrl =
      "https://127.0.0.1:" + std::to_string(tlsTarget.port()) + "/api/hosts/register";

  std::mutex mu;
  int status = 0;
  std::string location;
  std::vector<std::string> bodies;
  TestHttpServer server(
      [&](const SimpleRequest& r) {
        std::lock_guard lock(mu);
        bodies.push_back(r.body);
        return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      },
      {.chain = {leaf}});
  HttpClient client(TlsConfig{"localhost", TrustRoots::fromPem({root.certPem()}, {})});

  // Both targets answer this client when asked directly.
  ASSERT_TRUE(client.send({.url = otherHostUrl}).ok());
  ASSERT_TRUE(client.send({.url = plainUrl}).ok());
  reachedTls = 0;
  reachedPlain = 0;

  const std::string body = R"({"refreshToken":"secret-token","uniqueId":"123456789"})";
  for (int code : {301, 302, 303, 307, 308}) {
    for (const std::string& target : {plainUrl, otherHostUrl}) {
      {
        std::lock_guard lock(mu);
        status = code;
        location = target;
        bodies.clear();
      }
      auto r = client.send(
          {.method = "POST",
           .url = "https://localhost:" + std::to_string(server.port()) + "/api/hosts/register",
           .body = body,
           .headers = {{"Content-Type", "application/json"}}});
      SCOPED_TRACE(std::to_string(code) + " to " + target);
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(std::to_string(code) + " Moved"), std::string::npos)
          << r.error().message();
      EXPECT_NE(r.error().message().find("redirects are not followed"), std::string::npos)
          << r.error().message();
      std::lock_guard lock(mu);
      EXPECT_EQ(bodies, std::vector<std::string>{body});
    }
  }
  EXPECT_EQ(reachedTls.load(), 0);
  EXPECT_EQ(reachedPlain.load(), 0);
}

}  // namespace
}  // namespace ov
