/*
 * Checks which proxy a URL gets. The settings are passed in as a struct, so these tests leave the
 * process environment alone, and a helper turns each outcome into text that a table can compare.
 */
#include "frame/proxy.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

// Folds three outcomes into one string: a failed lookup is "error", an empty optional is "direct",
// and a chosen proxy is its URL.
std::string proxyText(const std::string& target, const ProxyEnvironment& env) {
  auto url = parseUrl(target);
  EXPECT_TRUE(url.ok());
  auto p = proxyFor(*url, env);
  if (!p.ok()) return "error";
  return p->has_value() ? (*p)->toString() : "direct";
}

TEST(Proxy, SelectionTable) {
  ProxyEnvironment env{"http://secure-proxy:3128", "plain-proxy:8080",
                       "internal.example, .corp.example,10.0.0.0/8, *.wild.example, host:9000"};
  // Loopback targets go direct although the bypass list does not name them.
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"https://support.example.com/api", "http://secure-proxy:3128"},
      {"wss://support.example.com/hubs/remote", "http://secure-proxy:3128"},
      {"http://support.example.com/", "http://plain-proxy:8080"},
      {"https://localhost:5001/", "direct"},
      {"https://127.0.0.1/", "direct"},
      {"https://[::1]:443/", "direct"},
      {"https://internal.example/", "direct"},
      {"https://a.internal.example/", "direct"},
      {"https://corp.example/", "http://secure-proxy:3128"},
      {"https://x.corp.example/", "direct"},
      {"https://10.1.2.3/", "direct"},
      {"https://11.1.2.3/", "http://secure-proxy:3128"},
      {"https://b.wild.example/", "direct"},
      {"http://host:9000/", "direct"},
      {"http://host:9001/", "http://plain-proxy:8080"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxyText(c.target, env), c.want) << c.target;
}

TEST(Proxy, NoVariablesMeansDirectAndStarBypassesAll) {
  EXPECT_EQ(proxyText("https://example.com/", {}), "direct");
  EXPECT_EQ(proxyText("https://example.com/", {"http://p:1", "", "*"}), "direct");
  // A proxy value that cannot be parsed is an error; it must not quietly turn into a direct
  // connection.
  EXPECT_EQ(proxyText("https://example.com/", {"http://bad host:1", "", ""}), "error");
}

}  // namespace
}  // namespace ov
