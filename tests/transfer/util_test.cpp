/*
 * Pins the transfer helpers down at their edges: file name checks, path cleaning by text alone,
 * UTC time text, digest parsing and comparison, and inflating with a size cap. The tests share no
 * state. Those for inflating build real zlib streams with a local helper, then oversize, damage or
 * cut them and compare the error text.
 */
#include "transfer/util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "harness.h"

namespace ov::transfer {
namespace {

// compressBound gives the worst-case size, compress2 then overwrites n with the length really
// used. Without the final resize, zero bytes would trail the stream.
std::string zlibCompress(std::string_view raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 6);
  out.resize(n);
  return out;
}

TEST(TransferNames, ValidFileName) {
  // The limit counts bytes: 255 pass, 256 fail. The NUL case passes its length 3, since a plain
  // literal would end at "a".
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"report.txt", true},
      {"CON", true},
      {std::string(255, 'a'), true},
      {"naïve café.txt", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"name.", false},
      {"name ", false},
      {std::string(256, 'a'), false},
      {"a/b", false},
      {"../x", false},
      {"a\\b", false},
      {"c:x", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"line\x1f", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
  };
  // PrintToString escapes control bytes, so a failing name stays readable.
  for (const auto& c : cases)
    EXPECT_EQ(validFileName(c.name), c.ok) << ::testing::PrintToString(c.name);
}

TEST(TransferNames, CleanLastAndAbsolute) {
  EXPECT_EQ(cleanPath("/usr/../home//u/./docs/"), "/home/u/docs");
  // The root has no parent, so ".." vanishes there. In the relative path below, the first ".."
  // cancels "a" and the second stays.
  EXPECT_EQ(cleanPath("/.."), "/");
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(lastElement("/home/u/report.txt"), "report.txt");
  EXPECT_EQ(lastElement("/home/u/"), "u");
  EXPECT_EQ(lastElement("///"), "/");
  EXPECT_EQ(lastElement(""), ".");
  EXPECT_EQ(absolutePath("docs/../b", "/home/u"), "/home/u/b");
  EXPECT_EQ(absolutePath("", "/home/u"), "/home/u");
  EXPECT_EQ(absolutePath("/a/b/../c", "/x"), "/a/c");
}

TEST(TransferNames, UtcTimesDropTrailingZeros) {
  EXPECT_EQ(utcTimeText(1709647629, 0), "2024-03-05T14:07:09Z");
  EXPECT_EQ(utcTimeText(1709647629, 500000000), "2024-03-05T14:07:09.5Z");
  EXPECT_EQ(utcTimeText(1709647629, 123456789), "2024-03-05T14:07:09.123456789Z");
  // 1000 ns is .000001: leading zeros stay, trailing ones go.
  EXPECT_EQ(utcTimeText(0, 1000), "1970-01-01T00:00:00.000001Z");
}

TEST(TransferDigest, HexEitherCaseAndConstantTimeCompare) {
  const std::string upper = testing::sha256Hex("abc");
  EXPECT_EQ(upper, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  auto a = parseHexDigest(upper);
  auto b = parseHexDigest(toLowerAscii(upper));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(constantTimeEqual(*a, *b));
  Digest c = *a;
  // Only the lowest bit of the last byte changes, so a compare that skipped the end would miss it.
  c[31] ^= 1;
  EXPECT_FALSE(constantTimeEqual(*a, c));
  // In turn: 63 digits, 64 characters with one not hex, and 65 digits.
  EXPECT_FALSE(parseHexDigest(upper.substr(1)));
  EXPECT_FALSE(parseHexDigest(upper.substr(1) + "g"));
  EXPECT_FALSE(parseHexDigest(upper + "0"));
}

TEST(TransferInflate, CappedAndStrict) {
  // The cap is exclusive: with 153601, an output of 153600 bytes passes and one of 153601 is
  // refused.
  const std::string limitBytes(153600, 'x');
  auto ok = inflateCapped(zlibCompress(limitBytes), 153601);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, limitBytes);

  auto tooBig = inflateCapped(zlibCompress(std::string(153601, 'x')), 153601);
  EXPECT_EQ(tooBig.error().message(), "invalid compressed chunk");
  auto huge = inflateCapped(zlibCompress(std::string(10 << 20, 'x')), 153601);
  EXPECT_EQ(huge.error().message(), "invalid compressed chunk");
  // An empty payload is a valid zlib stream, yet it is refused.
  auto empty = inflateCapped(zlibCompress(""), 153601);
  EXPECT_EQ(empty.error().message(), "invalid compressed chunk");

  std::string damaged = zlibCompress("hello hello hello");
  damaged[damaged.size() - 1] ^= 0x55;  // checksum
  EXPECT_EQ(inflateCapped(damaged, 153601).error().message(), "invalid compressed chunk");
  std::string truncated = zlibCompress(testing::patternBytes(5000));
  truncated.resize(truncated.size() / 2);
  EXPECT_EQ(inflateCapped(truncated, 153601).error().message(), "invalid compressed chunk");
  // "no" is 0x6E6F, 28271, not a multiple of 31 as a zlib header must be.
  auto badHeader = inflateCapped("not zlib at all", 153601);
  ASSERT_FALSE(badHeader);
  EXPECT_NE(badHeader.error().message().find("header"), std::string::npos)
      << badHeader.error().message();
}

}  // namespace
}  // namespace ov::transfer
