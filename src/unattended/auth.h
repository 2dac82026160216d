#pragma once
// The password of an installed host and its proof. The viewer proves that it knows the password
// by answering a fresh challenge with an HMAC keyed by the password's Argon2id hash; neither the
// password nor the hash travels.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ov {

// The characters of a suggested password: no l, o, I, O, 0 or 1, which read alike.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kSuggestedPasswordLength = 8;
inline constexpr size_t kPasswordHashBytes = 32;
inline constexpr size_t kChallengeBytes = 40;
inline constexpr std::chrono::seconds kChallengeSkew{60};

// The fixed salt that every host and the viewer share (built in from resources/).
std::string_view passwordSalt();

// Eight characters from the alphabet, each drawn uniformly (rejection sampling, no modulo bias).
std::string generatePassword();
// A uniform index below `bound` (1..256) from random bytes, by rejection; exposed for tests.
size_t uniformIndex(size_t bound, const std::function<std::uint8_t()>& nextByte);

// Argon2id (3 passes, 64 MiB, 2 lanes, 32 bytes) over the UTF-8 bytes of the password as given.
Result<std::string> hashPassword(std::string_view password);

// 32 random bytes and `unixSeconds` as a signed little-endian 64-bit value, in Base64 (56
// characters).
std::string newChallenge(std::int64_t unixSeconds);
// The challenge with the given 32 random bytes; for tests.
std::string challengeWith(std::string_view random32, std::int64_t unixSeconds);
// HMAC-SHA256 keyed by `key` over the challenge text as sent, in Base64 (44 characters).
std::string challengeResponse(std::string_view challenge, std::string_view key);
// True only for a well-formed, fresh (within ±60 s of `nowUnixSeconds`) and correct response;
// the comparison takes the same time whatever the first difference.
bool verifyChallengeResponse(std::string_view challenge, std::string_view response,
                             std::string_view key, std::int64_t nowUnixSeconds);

}  // namespace ov
