#pragma once
// Small text helpers shared by every area.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov {

// The text shown to the user for an error: empty for no error; what follows the last
// "HubException: " when present; cut to 160 code points plus "…" when longer.
std::string shortError(const Error& err);

// n bytes from the system's cryptographic random source as 2n lower-case hex digits.
std::string randomHex(size_t n);
// Fills `out` with cryptographically random bytes.
void randomBytes(void* out, size_t n);

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

bool equalFoldAscii(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view text);
std::string_view trimSpace(std::string_view text);

}  // namespace ov
