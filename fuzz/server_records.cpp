// The records the server sends as hub call arguments and REST bodies: the support code, a
// technician's request (with its RFC 3339 times) and the registration answer. The first byte
// picks the record.

#include <cstdint>

#include "attended/records.h"
#include "fuzz_support.h"
#include "unattended/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace ov;
  if (size == 0) return 0;
  std::string_view text = ov::fuzz::asText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)json::parse<VelloqCode>(text);
      break;
    case 1:
      (void)json::parse<VelloqRequest>(text);
      break;
    case 2:
      (void)json::parse<RegisterResponse>(text);
      break;
    default:
      if (auto t = parseRfc3339(text)) {
        // What is read can be written and read back to the same instant.
        auto again = parseRfc3339(formatRfc3339(*t));
        OV_FUZZ_EXPECT(again.ok() && *again == *t);
      }
      break;
  }
  return 0;
}
