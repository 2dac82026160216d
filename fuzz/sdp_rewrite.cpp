// The offer's rewrite that advertises the largest data-channel message: whatever the text, every
// SCTP port line is followed by the size line (unless a size was already there), nothing else
// changes, and a second pass changes nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "session/session.h"

namespace {

constexpr std::string_view kSizeLine = "a=max-message-size:262144";

// Lines with their ends cut off ("\n" and one "\r" before it).
std::vector<std::string_view> sdpLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view sdp = ov::fuzz::asText(data, size);
  const std::string out = ov::advertiseMaxMessageSize(sdp);
  OV_FUZZ_EXPECT(ov::advertiseMaxMessageSize(out) == out);
  if (sdp.find("a=max-message-size:") != std::string_view::npos) {
    OV_FUZZ_EXPECT(out == sdp);
    return 0;
  }
  // Taking the added lines out again gives the lines of the original text.
  std::vector<std::string_view> before = sdpLines(sdp);
  std::vector<std::string_view> after = sdpLines(out);
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == kSizeLine) {
      OV_FUZZ_EXPECT(i > 0 && after[i - 1].starts_with("a=sctp-port:"));
      continue;
    }
    if (after[i].starts_with("a=sctp-port:")) {
      OV_FUZZ_EXPECT(i + 1 < after.size() && after[i + 1] == kSizeLine);
    }
    kept.push_back(after[i]);
  }
  OV_FUZZ_EXPECT(kept == before);
  return 0;
}
