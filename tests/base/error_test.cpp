/*
 * Pins down how errors compare, wrap and travel in a Result: identity counts rather than text, and
 * wrapping keeps the cause reachable.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace ov {
namespace {

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.cause());
}

TEST(Error, WrappingKeepsTheCauseInspectable) {
  const Error timeout("i/o timeout");
  Error dial = errorf("dial hub: %w", timeout);
  // The chain is now start, dial, timeout. is() follows it from the outer error inwards only, so
  // timeout does not match start.
  Error start = dial.prefixed("could not start");
  EXPECT_EQ(start.message(), "could not start: dial hub: i/o timeout");
  EXPECT_TRUE(start.is(timeout));
  EXPECT_TRUE(start.is(dial));
  EXPECT_FALSE(timeout.is(start));
  EXPECT_EQ(dial.cause(), timeout);
  EXPECT_FALSE(Error("i/o timeout").is(timeout)) << "equal texts are not the same error";
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("no");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok()) << "a result built from no error still reports a failure";
}

}  // namespace
}  // namespace ov
