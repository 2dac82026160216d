#pragma once
// What the desktop portal answers, read into plain values: the object path a request's answer
// comes from, the answer codes, the session handle and the grant of a started session.
//
// The portal answers each request with a Response signal on a request object whose path is made
// from our connection's unique name and a token we choose, so we subscribe before calling.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct _GVariant GVariant;

namespace ov {

// Device types of a remote-desktop session (a bit mask).
namespace portal_device {
inline constexpr std::uint32_t kKeyboard = 1;
inline constexpr std::uint32_t kPointer = 2;
inline constexpr std::uint32_t kTouchscreen = 4;
}  // namespace portal_device

// One shared display: its PipeWire node and its place and size in the desktop's logical space.
struct PortalStream {
  std::uint32_t node = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// What the person granted when the session started.
struct PortalGrant {
  std::uint32_t devices = 0;  // portal_device bits
  std::vector<PortalStream> streams;
  std::string restoreToken;  // empty when none was given
  bool clipboard = false;

  bool canInject() const {
    return (devices & (portal_device::kKeyboard | portal_device::kPointer)) != 0;
  }
};

// ":1.42" → "1_42", the form request paths use.
std::string portalSenderName(std::string_view uniqueName);
// The request object whose Response answers the call made with `token`.
std::string portalRequestPath(std::string_view uniqueName, std::string_view token);

// The answer code of a Response: 0 success; 1 "<step> cancelled by the user"; anything else
// "<step> failed (portal answer N)".
Error portalResponseError(std::uint32_t code, std::string_view step);

// The session handle in CreateSession's results (a{sv}); "no session handle in the answer" when
// it is missing.
Result<std::string> portalSessionHandle(GVariant* results);

// The grant in Start's results (a{sv}). Errors: "no display was shared" when there is no stream.
Result<PortalGrant> portalGrant(GVariant* results);

}  // namespace ov
