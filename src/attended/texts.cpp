#include "attended/texts.h"

#include "base/format.h"

namespace ov::attended {

std::string formatRemaining(Duration remaining) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(remaining);
  if (ns < nanoseconds::zero()) ns = nanoseconds::zero();
  // Adding one nanosecond less than a second makes the truncating cast below round up: 59.1 s left
  // shows as 1:00, and 0:00 appears only when nothing is left.
  ns += nanoseconds(999'999'999);
  long long secs = duration_cast<seconds>(ns).count();
  return format("%d:%02d", secs / 60, secs % 60);
}

std::string codeStatus(Clock::time_point deadline, Clock::time_point now) {
  return "Tell this code to your technician. It expires in " + formatRemaining(deadline - now) +
         ".";
}

std::string requestStatus(Clock::time_point deadline, Clock::time_point now) {
  return "Check that this is the technician you contacted. Answer within " +
         formatRemaining(deadline - now) + ".";
}

Clock::time_point localDeadline(WallTime serverTime, Duration cap, const TimeSource& time) {
  auto left = serverTime - time.wallNow();
  Clock::time_point now = time.now();
  // With a cap of 10 minutes, 4 minutes left gives now plus 4, while 15 minutes left gives now
  // plus 10.
  if (left > WallTime::duration::zero() && left <= cap) {
    return now + std::chrono::duration_cast<Duration>(left);
  }
  return now + cap;
}

std::string groupCode(std::string_view code) {
  std::string out(code.substr(0, 3));
  out += ' ';
  // The size checks keep substr from throwing on a short code: "12345" becomes "123 45 ", trailing
  // blank included.
  if (code.size() > 3) out += code.substr(3, 3);
  out += ' ';
  if (code.size() > 6) out += code.substr(6);
  return out;
}

std::string requestText(std::string_view technicianEmail) {
  return "Signed-in account: " + std::string(technicianEmail.substr(0, 200)) +
         "\r\nAllow this technician to see your screen and control your keyboard and mouse?";
}

std::string replacedRequestText(std::string_view technicianEmail) {
  // As short as the first request's text: the label has room for two lines.
  return "New request (it replaced the earlier one). Account: " +
         std::string(technicianEmail.substr(0, 200)) +
         "\r\nAllow this technician to see your screen and control your keyboard and mouse?";
}

std::string sharingStatus(bool clipboard, bool files) {
  return std::string("Your screen is shared and the technician can control it. Copy and paste: ") +
         (clipboard ? "allowed" : "denied") + ". Files: " + (files ? "allowed" : "denied") +
         ". Choose End session to stop access at any time.";
}

}  // namespace ov::attended
