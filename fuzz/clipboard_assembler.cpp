// Reassembly of a chunked clipboard message from a sequence of chunks decoded from the input:
// which message, which chunk of how many, and the chunk's bytes. A small model of the message
// being assembled checks what comes out.

#include <cstdint>
#include <map>
#include <string>

#include "clipboard/assembler.h"
#include "fuzz_support.h"

namespace {

using ov::ClipboardAssembler;

std::int64_t smallOrAny(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeIntegralInRange<std::int64_t>(-2, 8);
  return in.ConsumeIntegral<std::int64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  ClipboardAssembler assembler;
  // The model: the message being assembled, its chunk count and the chunks taken so far.
  std::string modelId;
  std::int64_t modelTotal = 0;
  std::map<std::int64_t, std::string> modelChunks;
  for (int step = 0; step < 256 && in.remaining_bytes() > 0; ++step) {
    std::string id = in.ConsumeBool() ? std::string(1, "abc"[in.ConsumeIntegralInRange(0, 2)])
                                      : in.ConsumeRandomLengthString(8);
    const std::int64_t index = smallOrAny(in);
    const std::int64_t total = smallOrAny(in);
    std::string bytes = in.ConsumeRandomLengthString(64);
    if (in.ConsumeIntegralInRange(0, 63) == 0) bytes.resize(ClipboardAssembler::kMaxChunkBytes + 1);

    const bool wellFormed = !id.empty() && total >= 1 && total <= ClipboardAssembler::kMaxChunks &&
                            index >= 0 && index < total &&
                            bytes.size() <= ClipboardAssembler::kMaxChunkBytes;
    std::optional<std::string> whole = assembler.add(id, index, total, bytes);
    if (!wellFormed) {
      OV_FUZZ_EXPECT(!whole);
      continue;
    }
    if (id != modelId) {
      modelId = id;
      modelTotal = total;
      modelChunks.clear();
    } else if (total != modelTotal) {
      OV_FUZZ_EXPECT(!whole);
      OV_FUZZ_EXPECT(assembler.idle());
      modelId.clear();
      modelChunks.clear();
      continue;
    }
    modelChunks.emplace(index, bytes);
    if (static_cast<std::int64_t>(modelChunks.size()) == modelTotal) {
      std::string expected;
      for (const auto& [i, chunk] : modelChunks)
        expected += chunk;
      OV_FUZZ_EXPECT(whole && *whole == expected);
      OV_FUZZ_EXPECT(assembler.idle());
      modelId.clear();
      modelChunks.clear();
    } else {
      OV_FUZZ_EXPECT(!whole);
      OV_FUZZ_EXPECT(!assembler.idle());
    }
  }
  return 0;
}
