#include "attended/texts.h"

#include <gtest/gtest.h>

#include "attended/records.h"
#include "fake_hub.h"

namespace ov {
namespace {

using namespace std::chrono;
using testing::ManualTime;

// Part of a second counts as a whole one: 59200 ms becomes 60 s and prints "1:00", and a single
// nanosecond prints "0:01". Negative time prints as zero, and minutes run past 59 instead of
// turning into hours.
TEST(FormatRemaining, PrintsStartedSecondsAsWholeOnes) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {600s, "10:00"},
      {599s, "9:59"},
      {milliseconds(59200), "1:00"},
      {400ms, "0:01"},
      {0s, "0:00"},
      {-5s, "0:00"},
      {nanoseconds(1), "0:01"},
      {61s, "1:01"},
      {3600s, "60:00"},
      {milliseconds(45000), "0:45"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attended::formatRemaining(c.d), c.want) << duration_cast<milliseconds>(c.d).count();
  }
}

TEST(StatusTexts, AreWordForWord) {
  // One reading serves as both the base of the deadline and the current time, so exactly 600 s and
  // 45 s remain.
  Clock::time_point now = Clock::now();
  EXPECT_EQ(attended::codeStatus(now + 600s, now),
            "Tell this code to your technician. It expires in 10:00.");
  EXPECT_EQ(attended::requestStatus(now + 45s, now),
            "Check that this is the technician you contacted. Answer within 0:45.");
  // The first flag is copy and paste, the second files; the two opposite pairs would expose a
  // swap.
  EXPECT_EQ(attended::sharingStatus(true, false),
            "Your screen is shared and the technician can control it. Copy and paste: allowed. "
            "Files: denied. Choose End session to stop access at any time.");
  EXPECT_EQ(attended::sharingStatus(false, true),
            "Your screen is shared and the technician can control it. Copy and paste: denied. "
            "Files: allowed. Choose End session to stop access at any time.");
}

TEST(LocalDeadline, TakesTheServerTimeWithinTheCapElseTheCap) {
  ManualTime time;
  struct Case {
    Duration serverAhead;
    Duration cap;
    Duration want;
  };
  const Case cases[] = {
      {30min, 600s, 600s},  // too far ahead: the cap
      {-1min, 600s, 600s},  // already past by the local clock: the cap
      {0s, 600s, 600s},     // nothing left: the cap
      {5min, 600s, 5min},   // within the cap
      {600s, 600s, 600s},   // exactly the cap
      {45s, 60s, 45s},      // a request
      {5min, 60s, 60s},
  };
  for (const Case& c : cases) {
    auto server = time.wallNow() + duration_cast<system_clock::duration>(c.serverAhead);
    // Subtracting the local time turns the deadline back into a length. A server time 5 min ahead
    // gives 5 min under a 600 s cap, but 60 s under a 60 s cap.
    EXPECT_EQ(attended::localDeadline(server, c.cap, time) - time.now(), c.want)
        << duration_cast<seconds>(c.serverAhead).count();
  }
}

TEST(CodeAndRequestTexts, GroupTheCodeAndCutTheAccount) {
  EXPECT_EQ(attended::groupCode("ABC123xyz"), "ABC 123 xyz");
  const std::string question =
      "\r\nAllow this technician to see your screen and control your keyboard and mouse?";
  EXPECT_EQ(attended::requestText("tech@example.com"),
            "Signed-in account: tech@example.com" + question);
  std::string longName(250, 'a');
  EXPECT_EQ(attended::requestText(longName),
            "Signed-in account: " + std::string(200, 'a') + question);
  // The 200th byte falls inside "é" (2 bytes): the cut is made there all the same.
  std::string split = std::string(199, 'b') + "\xC3\xA9" + "tail";
  EXPECT_EQ(attended::requestText(split),
            "Signed-in account: " + std::string(199, 'b') + "\xC3" + question);
  // A request that replaced the one shown says so, with the new account cut the same way.
  EXPECT_EQ(
      attended::replacedRequestText(longName),
      "New request (it replaced the earlier one). Account: " + std::string(200, 'a') + question);
}

TEST(Rfc3339, ParsesServerTimes) {
  auto base = sys_days(year{2024} / 3 / 5) + 14h + 7min + 9s;
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  // An offset is subtracted to reach UTC: 16:07:09+02:00 and 13:37:09-00:30 both mean 14:07:09Z.
  // The nine-digit row needs a system_clock that counts nanoseconds.
  const Case cases[] = {
      {"2024-03-05T14:07:09Z", base},
      {"2024-03-05T14:07:09.5Z", base + 500ms},
      {"2024-03-05T14:07:09.123456789Z", base + nanoseconds(123456789)},
      {"2024-03-05T16:07:09+02:00", base},
      {"2024-03-05T13:37:09.000-00:30", base},
      {"2024-03-05t14:07:09z", base},
  };
  for (const Case& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Among the refused forms are a missing offset, a point without digits, trailing text and a day
  // the month lacks: February 2024 has 29 days, not 30.
  for (const char* bad :
       {"", "2024-03-05", "2024-03-05 14:07:09Z", "2024-13-05T14:07:09Z", "2024-03-05T14:07:09",
        "2024-03-05T14:07:09.Z", "2024-03-05T14:07:09Zx", "2024-02-30T00:00:00Z",
        // Beyond the clock's 64-bit nanoseconds.
        "0541-03-05T14:07:09.5+02:00", "9999-12-31T23:59:59Z", "1677-09-21T00:00:00Z"}) {
    EXPECT_FALSE(parseRfc3339(bad).ok()) << bad;
  }
  auto now = system_clock::now();
  // Equality holds only if formatting keeps the clock's full precision.
  EXPECT_EQ(*parseRfc3339(formatRfc3339(now)), now);
  // Signed 64-bit nanoseconds around 1970 run from shortly after midnight on 1677-09-21 to late on
  // 2262-04-11, so these two midnights just fit.
  EXPECT_TRUE(parseRfc3339("2262-04-11T00:00:00Z").ok());
  EXPECT_TRUE(parseRfc3339("1677-09-22T00:00:00Z").ok());
}

TEST(Records, DecodeWithAnyKeyCase) {
  auto code = json::parse<VelloqCode>(
      R"({"CODE":"123456789","ExpiresAt":"2024-03-05T14:07:09Z","protocolversion":2,"x":1})");
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(code->code, "123456789");
  EXPECT_EQ(code->protocolVersion, 2);
  EXPECT_EQ(code->expiresAt, sys_days(year{2024} / 3 / 5) + 14h + 7min + 9s);

  auto req =
      json::parse<VelloqRequest>(R"({"requestId":"r1","technicianEmail":"t@x","expiresAt":null})");
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->requestId, "r1");
  EXPECT_EQ(req->technicianEmail, "t@x");
  // A null time leaves the field at its default, the epoch, and is not an error.
  EXPECT_EQ(req->expiresAt, system_clock::time_point{});

  // A bad time or a wrong type in one field fails the whole record.
  EXPECT_FALSE(json::parse<VelloqRequest>(R"({"expiresAt":"soon"})").ok());
  EXPECT_FALSE(json::parse<VelloqCode>(R"({"protocolVersion":"two"})").ok());
}

}  // namespace
}  // namespace ov
