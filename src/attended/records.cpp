/*
 * Fills the hub's records from JSON and converts between RFC 3339 text and wall times. The
 * fromJson functions read field by field and stop at the first error, so a record that failed may
 * be partly filled and must be discarded. Expiry times go through timeField to parseRfc3339, which
 * reads fixed positions up to the seconds and then walks through an optional fraction and the
 * offset.
 */
#include "attended/records.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "base/format.h"

namespace ov {
namespace {

using namespace std::chrono;

// Checks the bounds first, so callers may pass a position near or past the end. On failure out is
// left alone.
bool digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

Error timeField(const json::Object& obj, std::string_view key, WallTime& out) {
  std::optional<std::string_view> raw = obj.raw(key);
  // A missing or null time is no error and leaves out as it was, which is 1970 for a fresh record.
  if (!raw || json::trimJson(*raw) == "null") return {};
  std::string text;
  if (Error e = obj.get(key, text)) return e;
  auto t = parseRfc3339(text);
  if (!t) return t.error().prefixed("json: field \"" + std::string(key) + "\"");
  out = *t;
  return {};
}

}  // namespace

Result<WallTime> parseRfc3339(std::string_view text) {
  auto bad = [&] { return errorf("parsing time %q: not RFC 3339", text); };
  int y, mo, d, h, mi, s;
  // 20 is the shortest valid length, 19 characters up to the seconds plus "Z", and it makes the
  // fixed indexes below valid.
  if (text.size() < 20 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' ||
      !digits(text, 17, 2, s)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 2023-02-29. Second 60 is let through for leap seconds and rolls
  // over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // For ".25" this adds 2 * 100000000 and 5 * 10000000, giving 250000000 ns. From the tenth
    // digit on scale is 0, so further digits are accepted but add nothing.
    std::int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= text.size()) return bad();
  int offsetMinutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offsetMinutes = (text[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // The offset is subtracted to reach UTC: 14:07 at +02:00 becomes 12:07.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - minutes(offsetMinutes);
  // The clock counts nanoseconds in 64 bits (about 1678 to 2262); a year outside would overflow.
  constexpr seconds kEarliest = duration_cast<seconds>(system_clock::duration::min()) + seconds(1);
  // The second taken off leaves room for the fraction, which is added after the check.
  constexpr seconds kLatest = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  if (t.time_since_epoch() < kEarliest || t.time_since_epoch() > kLatest)
    return errorf("parsing time %q: out of range", text);
  return WallTime(duration_cast<system_clock::duration>(t.time_since_epoch() + nanoseconds(nanos)));
}

std::string formatRfc3339(WallTime t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // floor rounds towards the past, so one second before 1970 gives 1969-12-31 and 23:59:59 instead
  // of a negative time of day.
  auto day = floor<days>(ns);
  year_month_day ymd(day);
  hh_mm_ss hms(ns - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

Error fromJson(const json::Object& obj, VelloqCode& out) {
  if (Error e = obj.get("code", out.code)) return e;
  if (Error e = obj.get("protocolVersion", out.protocolVersion)) return e;
  return timeField(obj, "expiresAt", out.expiresAt);
}

Error fromJson(const json::Object& obj, VelloqRequest& out) {
  if (Error e = obj.get("requestId", out.requestId)) return e;
  if (Error e = obj.get("technicianEmail", out.technicianEmail)) return e;
  return timeField(obj, "expiresAt", out.expiresAt);
}

}  // namespace ov
