#include "platform/gtk/spoken_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov {
namespace {

TEST(SpokenText, CodesInThreeGroupsAreSpelledOut) {
  struct Case {
    std::string text;
    std::string spoken;  // empty: nothing to spell out
  };
  const std::vector<Case> cases = {
      {"482 913 657", "4 8 2, 9 1 3, 6 5 7"},
      {"7K2 4Q9 x1m", "7 K 2, 4 Q 9, x 1 m"},
      {"Your ID: 123 456 789  (online)\r\nGive the ID and password to your technician.",
       "Your ID: 1 2 3, 4 5 6, 7 8 9  (online)\r\nGive the ID and password to your technician."},
      {"123 456 789 and 987 654 321", "1 2 3, 4 5 6, 7 8 9 and 9 8 7, 6 5 4, 3 2 1"},
      {"Code 7K2 4Q9 X1M now", "Code 7 K 2, 4 Q 9, X 1 M now"},
      // Not a code: other group sizes, longer runs, other separators, no text at all.
      {"1234 456 789", ""},
      {"123 456 7890", ""},
      {"123 456", ""},
      {"ABC DEF GHI", ""},
      {"123 abc 789", ""},
      {"123-456-789", ""},
      {"123  456 789", ""},
      {"The code is valid for 9:58.", ""},
      {"\xE2\x80\x94", ""},
      {"", ""},
      // Letters of other scripts next to a code do not join it.
      {"\xC3\xA9"
       "123 456 789",
       "\xC3\xA9"
       "1 2 3, 4 5 6, 7 8 9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spelledCodes(c.text), c.spoken) << c.text;
}

TEST(SpokenText, EditNamedByItsLabelWithoutTheColon) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Password:", "Password"},
      {"Password: ", "Password"},
      {"Password", "Password"},
      {":", ""},
      {"", ""},
  };
  for (const auto& [label, name] : cases)
    EXPECT_EQ(nameFromLabel(label), name) << label;
}

}  // namespace
}  // namespace ov
