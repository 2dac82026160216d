// Data-channel messages: the envelope around every payload, the check of which channel takes
// which code, and the small payloads of the "input" and "ack" channels read in place (display
// choice, frame acknowledgement).

#include <cstdint>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "session/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace ov;
  std::string_view bytes = ov::fuzz::asText(data, size);
  (void)channelByLabel(bytes);
  auto envelope = decodeEnvelope(bytes);
  if (!envelope) return 0;
  for (ChannelKind kind :
       {ChannelKind::kInput, ChannelKind::kClipboard, ChannelKind::kFiles, ChannelKind::kAck})
    (void)acceptedOn(kind, envelope->type);
  if (auto index = decodeMonitorSelect(envelope->payload)) OV_FUZZ_EXPECT(*index >= 0);
  (void)decodeFrameAck(envelope->payload);
  // What the host writes around a payload reads back as the same envelope (invalid UTF-8 is
  // written as U+FFFD, so only valid texts come back byte for byte).
  if (!utf8Valid(envelope->payload)) return 0;
  auto again = decodeEnvelope(wrapJson(envelope->type, envelope->payload));
  OV_FUZZ_EXPECT(again.ok());
  OV_FUZZ_EXPECT(again->type == envelope->type && again->payload == envelope->payload);
  return 0;
}
