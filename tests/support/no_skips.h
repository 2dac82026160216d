#pragma once
// Whether a test may skip: not where CI=true or OV_NO_SKIPS=1, where a skip would hide a test
// that never ran.
#include <cstdlib>
#include <cstring>

namespace ov::test {

inline bool skipsFail() {
  const char* ci = std::getenv("CI");
  const char* noSkips = std::getenv("OV_NO_SKIPS");
  const bool inCi = ci && *ci && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
  return inCi || (noSkips && std::strcmp(noSkips, "1") == 0);
}

}  // namespace ov::test

// Skips the running test for `why`, or fails it where skips fail (CI=true, OV_NO_SKIPS=1).
#define OV_SKIP_OR_FAIL(why)                                                         \
  do {                                                                               \
    if (::ov::test::skipsFail()) FAIL() << "would skip where skips fail: " << (why); \
    GTEST_SKIP() << (why);                                                           \
  } while (false)
