#pragma once
// The hub records of the attended mode and the server's RFC 3339 times.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ov {

using WallTime = std::chrono::system_clock::time_point;

// The result of "CreateVelloq".
struct VelloqCode {
  std::string code;  // must be exactly 9 bytes
  WallTime expiresAt{};
  int protocolVersion = 0;  // 1 or 2
};

// The first argument of "VelloqRequested".
struct VelloqRequest {
  std::string requestId;
  std::string technicianEmail;
  WallTime expiresAt{};
};

Error fromJson(const json::Object& obj, VelloqCode& out);
Error fromJson(const json::Object& obj, VelloqRequest& out);

// "2024-03-05T14:07:09Z", with optional fractional seconds and a "Z" or "±hh:mm" offset.
Result<WallTime> parseRfc3339(std::string_view text);
// The time as RFC 3339 text in UTC with nanoseconds, e.g. "2024-03-05T14:07:09.000000000Z".
std::string formatRfc3339(WallTime t);

}  // namespace ov
