// The hub connection's reading side: the handshake reply that opens the server's first message,
// then the records cut from the following messages (a record may span messages) and read.
// The input is a sequence: a record limit, then messages.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "signalling/hub.h"

namespace {

using namespace ov;

void readRecord(std::string_view text, size_t limit) {
  OV_FUZZ_EXPECT(text.size() <= limit);
  OV_FUZZ_EXPECT(!text.empty());
  OV_FUZZ_EXPECT(text.find('\x1e') == std::string_view::npos);
  auto record = parseHubRecord(text);
  if (!record) return;
  for (const json::RawJson& arg : record->arguments)
    OV_FUZZ_EXPECT(!json::validate(arg.text));
  if (record->result && !record->result->empty())
    OV_FUZZ_EXPECT(!json::validate(record->result->text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t limit = in.ConsumeIntegralInRange<size_t>(1, 4096);
  Result<std::string> rest = readHandshakeReply(in.ConsumeRandomLengthString(1024));
  if (!rest) return 0;
  HubRecordSplitter splitter(limit);
  auto onRecord = [limit](std::string_view record) { readRecord(record, limit); };
  if (!splitter.take(*rest, onRecord)) return 0;
  while (in.remaining_bytes() > 0) {
    if (!splitter.take(in.ConsumeRandomLengthString(4096), onRecord)) return 0;
  }
  return 0;
}
