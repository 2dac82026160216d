// The hub's WebSocket behind a proxy that fails the CONNECT tunnel: the dial ends at once with an
// error that says what the proxy did, and leaves nothing open. The negotiate request reaches the
// server through a working proxy, so that each failure is the WebSocket's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "scripted_hub.h"
#include "signalling/hub.h"
#include "test_servers.h"

namespace ov {
namespace {

using testing::FaultyProxy;
using testing::ProxyFault;
using testing::ScriptedHub;
using testing::TestProxy;

struct FaultCase {
  const char* name;
  ProxyFault fault;
  std::string says;  // the error's text after "proxy CONNECT hub.test:PORT: "
};

const FaultCase kFaults[] = {
    {"407", ProxyFault::kAuthRequired, "407 Proxy Authentication Required"},
    {"403", ProxyFault::kForbidden, "403 Forbidden"},
    {"closes at once", ProxyFault::kClosesAtOnce, "the proxy closed the connection"},
    {"closes mid-line", ProxyFault::kClosesMidLine, "the proxy closed the connection"},
    {"bad status line", ProxyFault::kBadStatusLine, "invalid answer from the proxy"},
};

TEST(HubProxy, AFailedTunnelIsAClearError) {
  ScriptedHub server(true);
  auto roots = TrustRoots::fromPem({server.rootPem()}, {});
  TestProxy negotiateProxy(server.port());
  for (const char* name : {"NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy", "https_proxy"}) {
    ::unsetenv(name);
  }
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(negotiateProxy.port())).c_str(), 1);
  HttpClient http(TlsConfig{"hub.test", roots});
  const std::string authority = "hub.test:" + std::to_string(server.port());
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    FaultyProxy proxy(c.fault);
    HubOptions options;
    options.pingInterval = std::chrono::hours(1);
    options.proxyEnvironment = ProxyEnvironment{proxy.address(), "", ""};
    options.trustRoots = roots;
    auto r = DialHub(Clock::now() + std::chrono::seconds(10), {}, server.address("hub.test"), http,
                     options);
    ASSERT_FALSE(r.ok());
    const std::string& message = r.error().message();
    EXPECT_EQ(message, "proxy CONNECT " + authority + ": " + c.says);
    EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"});
  }
  ::unsetenv("HTTPS_PROXY");
  // Every dial negotiated first, through the working proxy.
  EXPECT_EQ(negotiateProxy.requestLines().size(), std::size(kFaults));
}

}  // namespace
}  // namespace ov
