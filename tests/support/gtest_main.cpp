// The main of every GoogleTest program here. Two things the stock main lets pass silently fail
// here: a filter that selects no test (a renamed test would otherwise vanish from its ctest
// entry), and, where CI=true or OV_NO_SKIPS=1, any skipped test (a missing X server or keyring
// must not turn a test into a pass that nobody sees). GTEST_SKIP itself fails there already
// (ov_gtest_skip.h); this catches a skip made some other way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "no_skips.h"

namespace {

// Printed when a test skipped where skips are allowed; the ctest entries match this line to
// report the test as skipped instead of passed.
constexpr const char* kSkippedMarker = "OV-TEST-SKIPPED";

bool listingOnly() {
  return GTEST_FLAG_GET(list_tests);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (listingOnly()) return result;

  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matched the filter '%s': a test this entry names is gone\n",
                 GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  if (unit.skipped_test_count() > 0) {
    if (ov::test::skipsFail()) {
      std::fprintf(stderr,
                   "%d test(s) skipped: with CI=true or OV_NO_SKIPS=1 a skip is a failure "
                   "(the reason is printed above each)\n",
                   unit.skipped_test_count());
      return 1;
    }
    std::printf("%s: %d test(s)\n", kSkippedMarker, unit.skipped_test_count());
  }
  return result;
}
