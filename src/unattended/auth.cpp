/*
 * Turns a password into a key and handles both ends of the challenge exchange. hashPassword
 * derives the key, newChallenge joins random bytes to the time, challengeResponse computes the
 * proof, and verifyChallengeResponse repeats that computation and compares. Nothing is stored
 * between calls: the issue time travels inside the challenge and is read back from it. Both sides
 * must use the same salt and hash settings, or their keys differ.
 */
#include "unattended/auth.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "base/text.h"
#include "unattended/shared_settings.h"

namespace ov {

std::string_view passwordSalt() {
  return kSharedPasswordSalt;
}

size_t uniformIndex(size_t bound, const std::function<std::uint8_t()>& nextByte) {
  // Bytes at or above the largest multiple of `bound` would favour the low indexes; draw again.
  const unsigned limit = 256u - (256u % static_cast<unsigned>(bound));
  for (;;) {
    // With the 56-character alphabet the limit is 224: byte 60 gives index 4, while byte 230 is
    // drawn again.
    unsigned byte = nextByte();
    if (byte < limit) return byte % bound;
  }
}

std::string generatePassword() {
  std::array<std::uint8_t, 64> pool{};
  // Starting as if the pool were used up makes the first draw fill it; later refills happen after
  // 64 bytes.
  size_t used = pool.size();
  auto next = [&]() -> std::uint8_t {
    if (used == pool.size()) {
      randomBytes(pool.data(), pool.size());
      used = 0;
    }
    return pool[used++];
  };
  std::string password;
  for (size_t i = 0; i < kSuggestedPasswordLength; ++i)
    password += kPasswordAlphabet[uniformIndex(kPasswordAlphabet.size(), next)];
  return password;
}

Result<std::string> hashPassword(std::string_view password) {
  std::string tag(kPasswordHashBytes, '\0');
  std::string_view salt = passwordSalt();
  // The memory cost is counted in KiB. Changing any cost, the salt or the tag length changes the
  // key for the same password, so hashes already stored would stop matching.
  int rc = argon2id_hash_raw(3, 64 * 1024, 2, password.data(), password.size(), salt.data(),
                             salt.size(), tag.data(), tag.size());
  if (rc != ARGON2_OK) return Error(std::string("password hash: ") + argon2_error_message(rc));
  return tag;
}

std::string challengeWith(std::string_view random32, std::int64_t unixSeconds) {
  std::string bytes(random32.substr(0, 32));
  // Cutting or zero-padding to 32 bytes keeps the time at offset 32, where challengeTime looks for
  // it.
  bytes.resize(32, '\0');
  auto value = static_cast<std::uint64_t>(unixSeconds);
  for (int i = 0; i < 8; ++i)
    bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  return base64Encode(bytes);
}

std::string newChallenge(std::int64_t unixSeconds) {
  std::string random(32, '\0');
  randomBytes(random.data(), random.size());
  return challengeWith(random, unixSeconds);
}

std::string challengeResponse(std::string_view challenge, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The MAC covers the Base64 characters, not the bytes they decode to, so the challenge must be
  // passed on unaltered.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &length);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

namespace {

std::int64_t challengeTime(std::string_view decoded) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(decoded[32 + i]);
  return static_cast<std::int64_t>(value);
}

}  // namespace

bool verifyChallengeResponse(std::string_view challenge, std::string_view response,
                             std::string_view key, std::int64_t nowUnixSeconds) {
  Result<std::string> decoded = base64Decode(challenge);
  // challengeTime reads bytes 32 to 39 unchecked, so this length test has to come first.
  if (!decoded || decoded->size() != kChallengeBytes) return false;
  if (key.size() != kPasswordHashBytes || response.size() != 44) return false;
  std::int64_t ts = challengeTime(*decoded);
  const std::int64_t skew = kChallengeSkew.count();
  // Both ends are inclusive: at time 1000, stamps from 940 to 1060 pass.
  if (ts < nowUnixSeconds - skew || ts > nowUnixSeconds + skew) return false;
  Result<std::string> got = base64Decode(response);
  if (!got) return false;
  Result<std::string> want = base64Decode(challengeResponse(challenge, key));
  // The comparison reads want->size() bytes from both buffers, so the sizes must agree before it.
  if (!want || got->size() != want->size()) return false;
  return CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

}  // namespace ov
