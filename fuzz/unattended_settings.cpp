// The installed host's settings as read back from host.dat once unprotected: a record with
// letter-case-free keys, the password hash in Base64, checked for completeness. What is read is
// written back to the same settings.

#include <cstdint>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "unattended/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace ov;
  auto settings = parseSettings(ov::fuzz::asText(data, size));
  if (!settings) return 0;
  // Texts that are not UTF-8 are written with U+FFFD, so only valid ones come back unchanged.
  for (const std::string* text : {&settings->uniqueId, &settings->refreshToken, &settings->password,
                                  &settings->serverUrl, &settings->fingerprint})
    if (!utf8Valid(*text)) return 0;
  auto again = parseSettings(settingsJson(*settings));
  OV_FUZZ_EXPECT(again.ok());
  OV_FUZZ_EXPECT(*again == *settings);
  return 0;
}
