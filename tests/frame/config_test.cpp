/*
 * Holds the rules for startup settings against fixed inputs. An address string first resolves,
 * either to itself or to the built-in default, and is judged in a separate validation step, so
 * resolving does not clean up what it passes on. The background switch is read from the argument
 * list alone.
 */
#include "frame/config.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(ServerAddress, ValidationTable) {
  struct Case {
    const char* address;
    bool accepted;
  } cases[] = {
      {"https://support.example.com", true},
      {"https://support.example.com:8443/base/", true},
      {"HTTPS://support.example.com", true},
      {"http://localhost", true},
      {"http://localhost:5000", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTP://127.0.0.1:8080", true},
      {"http://LOCALHOST:5000", false},
      {"http://example.com", false},
      {"http://127.0.0.2", false},
      {"http://[::1]:5000", false},
      {"ftp://example.com", false},
      {"wss://example.com", false},
      {"example.com", false},
      {"localhost:5000", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto result = validateServerAddress(c.address);
    EXPECT_EQ(result.ok(), c.accepted) << c.address;
    if (!result.ok()) {
      EXPECT_EQ(result.error().message(), "RC_SERVER must be an https:// address.");
    }
  }
}

TEST(ServerAddress, EmptyCountsAsUnsetAndValueIsKeptAsWritten) {
  EXPECT_EQ(resolveServerAddress(nullptr), kDefaultServerAddress);
  EXPECT_EQ(resolveServerAddress(""), kDefaultServerAddress);
  EXPECT_EQ(resolveServerAddress("HTTPS://Example.com//"), "HTTPS://Example.com//");
  EXPECT_TRUE(validateServerAddress(kDefaultServerAddress).ok());
}

TEST(BackgroundSwitch, OnlyExactFirstArgument) {
  const char* exact[] = {"prog", "--background"};
  const char* later[] = {"prog", "x", "--background"};
  const char* caps[] = {"prog", "--Background"};
  const char* none[] = {"prog"};
  // These arrays have no terminating null, so the count is the only bound. With a count of 1 there
  // is no index 1 to look at.
  EXPECT_TRUE(backgroundSwitch(2, exact));
  EXPECT_FALSE(backgroundSwitch(3, later));
  EXPECT_FALSE(backgroundSwitch(2, caps));
  EXPECT_FALSE(backgroundSwitch(1, none));
}

}  // namespace
}  // namespace ov
