// The shared HTTPS client behind a proxy that fails the CONNECT tunnel: each way ends the request
// at once with an error that says what the proxy did.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "frame/http_client.h"
#include "test_servers.h"

namespace ov {
namespace {

using testing::FaultyProxy;
using testing::ProxyFault;

struct FaultCase {
  const char* name;
  ProxyFault fault;
  std::string says;  // the error's text after the request and the tunnel it asked for
};

const FaultCase kFaults[] = {
    {"407", ProxyFault::kAuthRequired, "407 Proxy Authentication Required"},
    {"403", ProxyFault::kForbidden, "403 Forbidden"},
    {"closes at once", ProxyFault::kClosesAtOnce, "the proxy closed the connection"},
    {"closes mid-line", ProxyFault::kClosesMidLine, "the proxy closed the connection"},
    {"bad status line", ProxyFault::kBadStatusLine, "invalid answer from the proxy"},
};

TEST(HttpClientProxy, AFailedTunnelIsAClearError) {
  for (const char* name : {"NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy", "https_proxy"}) {
    ::unsetenv(name);
  }
  HttpClient client(TlsConfig{"rest.test", TrustRoots::fromPem({}, {})});
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    FaultyProxy proxy(c.fault);
    ::setenv("HTTPS_PROXY", proxy.address().c_str(), 1);
    auto r = client.send(
        {.method = "POST", .url = "https://rest.test/api/hosts/heartbeat", .body = "{}"});
    ::unsetenv("HTTPS_PROXY");
    ASSERT_FALSE(r.ok()) << "status " << r->status;
    const std::string& message = r.error().message();
    EXPECT_EQ(
        message,
        "POST \"https://rest.test/api/hosts/heartbeat\": proxy CONNECT rest.test:443: " + c.says);
    EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT rest.test:443 HTTP/1.1"});
  }
}

}  // namespace
}  // namespace ov
