#pragma once
// Included before every source of a GoogleTest program (see ov_gtest_main). GTEST_SKIP() keeps
// its meaning on a developer's machine; where CI=true or OV_NO_SKIPS=1 it records a fatal
// failure instead, with the same message, so that a test that never ran cannot be reported as
// skipped or passed where nobody looks.
#include <gtest/gtest.h>

#include "no_skips.h"

#undef GTEST_SKIP
#define GTEST_SKIP()                                                                       \
  return ::testing::internal::AssertHelper(                                                \
             ::ov::test::skipsFail() ? ::testing::TestPartResult::kFatalFailure            \
                                     : ::testing::TestPartResult::kSkip,                   \
             __FILE__, __LINE__,                                                           \
             ::ov::test::skipsFail() ? "would skip, and where CI=true or OV_NO_SKIPS=1 a " \
                                       "skip fails"                                        \
                                     : "") = ::testing::Message()
