/*
 * Checks that parseUrl splits a URL into parts that toString joins back unchanged, that malformed
 * input is refused, and that queryEscape encodes by UTF-8 byte.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(Url, Parse) {
  auto u = parseUrl("https://user@example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user");
  EXPECT_EQ(u->host, "example.com:8443");
  EXPECT_EQ(u->hostname(), "example.com");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->toString(), "https://user@example.com:8443/a/b?x=1#frag");

  auto v6 = parseUrl("http://[::1]:80/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->hostname(), "::1");
  EXPECT_EQ(v6->port(), "80");

  // Text without a scheme still parses, but its leading name is not taken as a host.
  auto noScheme = parseUrl("example.com/x");
  ASSERT_TRUE(noScheme.ok());
  EXPECT_EQ(noScheme->host, "");
}

TEST(Url, Refusals) {
  for (const char* bad :
       {"https://exa mple.com/", "https://host:12ab/", "http://[::1/", "://x", "https://host\n/"}) {
    EXPECT_FALSE(parseUrl(bad).ok()) << bad;
  }
}

TEST(Url, QueryEscape) {
  // A space becomes a plus sign, and the two bytes of é become %C3%A9.
  EXPECT_EQ(queryEscape("a b+c/d=é~_.-"), "a+b%2Bc%2Fd%3D%C3%A9~_.-");
}

}  // namespace
}  // namespace ov
