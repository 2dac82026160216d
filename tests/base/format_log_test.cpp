#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"

namespace ov {
namespace {

// Mismatched arguments show up in the output instead of failing: a verb without a value prints
// %!d(MISSING), and a spare value is appended as %!(EXTRA 1). Strings under %x give two digits per
// byte, so bytes 01 and ff print as 01ff.
TEST(Format, Verbs) {
  const Error err("connection refused");
  const Error none;
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%s and %s", "text", std::string("more")), "text and more"},
      {format("%d %d %d", 42, -7, 18446744073709551615ull), "42 -7 18446744073709551615"},
      {format("%x %x", 255, std::string_view("\x01\xff")), "ff 01ff"},
      {format("%q", "say \"hi\"\n\x01"), "\"say \\\"hi\\\"\\n\\x01\""},
      {format("%q", "Grüße"), "\"Grüße\""},
      {format("%v %v %v", err, none, true), "connection refused <nil> false"},
      {format("%w", err), "connection refused"},
      {format("%5d|%-4s|%02d|%.2f", 42, "ab", 7, 3.14159), "   42|ab  |07|3.14"},
      {format("100%%"), "100%"},
      {format("%d"), "%!d(MISSING)"},
      {format("x", 1), "x%!(EXTRA 1)"},
      {format("%s", nullptr), "<nil>"},
  };
  cases[5].want = "connection refused <nil> true";
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWrapsOnlyWithW) {
  const Error cause("eof");
  EXPECT_TRUE(errorf("read: %w", cause).is(cause));
  EXPECT_FALSE(errorf("read: %v", cause).is(cause));
  EXPECT_EQ(errorf("read: %w", cause).message(), "read: eof");
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running in parallel off each other's file.
  std::string path = ::testing::TempDir() + "/ov-log-" + std::to_string(getpid()) + ".log";
  void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(LogFileTest, LineFormatTruncationAndMode) {
  {
    std::ofstream old(path);
    old << "old content that must go\n";
  }
  ::chmod(path.c_str(), 0644);
  LogFile log;
  // open returns an Error, so false means success.
  ASSERT_FALSE(log.open(path));
  log.writeLine(
      format("starting %s, server %s, background %v", "1.0.214", "example.com:8443", false));
  log.close();
  log.writeLine("after close: dropped");

  std::string text = slurp(path);
  std::regex line(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} starting 1\.0\.214, server example\.com:8443, background false\r\n$)");
  // The match covers the whole file, so it also proves that the old content is gone and the line
  // written after close was dropped.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits; the file began as 0644, so open must have tightened it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, LinesFromManyThreadsNeverInterleave) {
  LogFile log;
  ASSERT_FALSE(log.open(path));
  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        log.writeLine(format("thread %d line %d %s", t, i, payload));
    });
  }
  for (auto& th : threads)
    th.join();
  log.close();
  std::istringstream in(slurp(path));
  std::string l;
  int count = 0;
  std::regex shape(R"(^\S+ \S+ thread \d line \d+ x{300}\r$)");
  // getline removes only the \n, which is why the pattern still expects \r.
  while (std::getline(in, l)) {
    ++count;
    ASSERT_TRUE(std::regex_match(l, shape)) << l;
  }
  EXPECT_EQ(count, 8 * 200);
}

// Texts from the server or the viewer cannot forge a line: every control character is escaped.
TEST(LogSafeText, ControlCharactersAreEscapedAndLongTextsCut) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plain text, Grüße", "plain text, Grüße"},
      {"x\r\n2027-01-01 00:00:00 fake line", "x\\r\\n2027-01-01 00:00:00 fake line"},
      {std::string("a\0b\tc\x1b[31m\x7f", 11), "a\\x00b\\x09c\\x1b[31m\\x7f"},
      {std::string(600, 'y'), std::string(512, 'y') + "\u2026"},
      // Cut before an escape or a character that would not fit whole.
      {std::string(511, 'y') + "\n", std::string(511, 'y') + "\u2026"},
      {std::string(511, 'y') + "ü", std::string(511, 'y') + "\u2026"},
      {std::string(510, 'y') + "ü", std::string(510, 'y') + "ü"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logSafeText(c.text), c.want) << c.text.substr(0, 40);
}

TEST_F(LogFileTest, AForgedLineInAServerErrorStaysOneLine) {
  LogFile log;
  ASSERT_FALSE(log.open(path));
  const Error fromServer("registration failed: 400 Bad Request x\r\n2027-01-01 00:00:00 fake line");
  log.writeLine(format("unattended: %v", fromServer));
  log.writeLine(format("viewer said %s", std::string(1 << 20, 'z')));
  log.close();
  std::istringstream in(slurp(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  std::regex forged(
      R"(^\S+ \S+ unattended: registration failed: 400 Bad Request x\\r\\n2027-01-01 00:00:00 fake line\r$)");
  EXPECT_TRUE(std::regex_match(lines[0], forged)) << lines[0];
  // The 1 MiB text is cut: the message keeps 512 bytes, then the mark of the cut.
  EXPECT_EQ(lines[1].size(), std::string("2024-03-05 14:07:09.042 ").size() + kMaxLogMessageBytes +
                                 std::string("\u2026\r").size());
  EXPECT_TRUE(lines[1].ends_with("zzz\u2026\r")) << lines[1].substr(lines[1].size() - 20);
}

TEST_F(LogFileTest, OpenFailureLeavesLoggingOff) {
  LogFile log;
  EXPECT_TRUE(log.open("/nonexistent-dir/x.log"));
  EXPECT_FALSE(log.isOpen());
  log.writeLine("nothing happens");
}

}  // namespace
}  // namespace ov
