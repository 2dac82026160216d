// The unattended start's outside inputs: the server's lease record ("GetPeerAuthorization") and
// the viewer's answer to the password challenge. Input: the technician's connection on the first
// line, the viewer's response on the second, the lease record after that.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "unattended/auth.h"
#include "unattended/unattended_session.h"

namespace {

constexpr std::int64_t kNow = 1765800000;

// A fixed key of the right size: the response must never verify unless it is the right one.
const std::string& key() {
  static const std::string k(ov::kPasswordHashBytes, '\x5a');
  return k;
}

void checkLease(std::string_view record, std::string_view technician) {
  auto lifetime = ov::checkLeaseRecord(record, technician);
  if (!lifetime) return;
  OV_FUZZ_EXPECT(*lifetime >= 1 && *lifetime <= 10);
  // A lease names one technician's connection; it never admits another.
  std::string other = std::string(technician) + "x";
  OV_FUZZ_EXPECT(!ov::checkLeaseRecord(record, other).ok());
}

void checkResponse(std::string_view response) {
  const std::string challenge = ov::challengeWith(std::string(32, '\x11'), kNow);
  const std::string right = ov::challengeResponse(challenge, key());
  const bool accepted = ov::verifyChallengeResponse(challenge, response, key(), kNow);
  OV_FUZZ_EXPECT(accepted == (response == right));
  // The viewer's text also arrives in the challenge's place when the order is broken.
  (void)ov::verifyChallengeResponse(response, right, key(), kNow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = ov::fuzz::asText(data, size);
  size_t first = text.find('\n');
  std::string_view technician = text.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? "" : text.substr(first + 1);
  size_t second = rest.find('\n');
  std::string_view response = rest.substr(0, second);
  std::string_view record = second == std::string_view::npos ? "" : rest.substr(second + 1);
  checkLease(record, technician);
  checkResponse(response);
  return 0;
}
