/*
 * Checks the small text helpers: shortening errors for display, random hex, Base64 and counting
 * characters in UTF-8 that may be broken. The expected values include limits, empty input and
 * malformed data.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <set>

#include "base/utf8.h"

namespace ov {
namespace {

// Text after the last "HubException: " is kept, then cut to 160 characters plus an ellipsis. Each
// "ä" takes two bytes, so a cut by bytes would keep only 80 of them.
TEST(ShortError, Table) {
  const std::string e160(160, 'e');
  const std::string e200(200, 'e');
  std::string umlaut200;
  for (int i = 0; i < 200; ++i)
    umlaut200 += "ä";
  std::string umlaut160;
  for (int i = 0; i < 160; ++i)
    umlaut160 += "ä";
  struct Case {
    std::string name;
    Error err;
    std::string want;
  } cases[] = {
      {"no error", Error(), ""},
      {"plain", Error("dial tcp: connection refused"), "dial tcp: connection refused"},
      {"marker once", Error("invoke: HubException: Code expired"), "Code expired"},
      {"marker twice", Error("a HubException: b HubException: c"), "c"},
      {"exactly 160", Error(e160), e160},
      {"200 cut", Error(e200), e160 + "\u2026"},
      {"code points not bytes", Error(umlaut200), umlaut160 + "\u2026"},
      {"marker then long", Error("x HubException: " + e200), e160 + "\u2026"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shortError(c.err), c.want) << c.name;
}

TEST(RandomHex, LengthAlphabetAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string h = randomHex(16);
    // 16 random bytes give two hex digits each.
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(randomHex(0), "");
}

TEST(Base64, RoundTripAndPadding) {
  struct Case {
    std::string raw, encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.encoded);
    auto back = base64Decode(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded;
    EXPECT_EQ(*back, c.raw);
  }
  // Refused are missing or excess padding, a character outside the alphabet, and padding anywhere
  // but at the end.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  }
}

TEST(Utf8, InvalidBytesCountAsOneAndSanitize) {
  // The literal is split because a "b" directly after \xff would be read as another hex digit.
  std::string s =
      "a\xff"
      "b\xc3";
  // a, ff, b and the unfinished c3 count as one each.
  EXPECT_EQ(utf8Length(s), 4u);
  EXPECT_EQ(utf8Sanitize(s), "a\uFFFDb\uFFFD");
  EXPECT_EQ(utf8Length("😀ä"), 2u);
  EXPECT_EQ(utf8Prefix("😀ä!", 2), "😀ä");
}

}  // namespace
}  // namespace ov
