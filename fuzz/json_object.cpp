// The JSON reader on untrusted text: records read through json::Object, and the raw-text path
// (scanning, validation, array splitting, values kept as their text).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"

namespace {

using namespace ov;

// The keys every wire record uses, in odd letter cases, plus one that never occurs.
constexpr std::string_view kKeys[] = {
    "type", "PAYLOAD", "Text", "invocationId", "arguments", "result", "error", "a", "", "absent"};

void readMembers(const json::Object& obj) {
  // Each member is read as every type below, fitting or not. Those results are dropped, since a
  // mismatch is an ordinary error and only a crash counts; the raw text is what gets checked.
  for (std::string_view key : kKeys) {
    std::optional<std::string_view> raw = obj.raw(key);
    if (!raw) continue;
    OV_FUZZ_EXPECT(!json::validate(*raw));
    std::string s;
    std::int64_t i64 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    double d = 0;
    bool b = false;
    std::optional<std::int32_t> opt;
    std::vector<std::string> texts;
    std::vector<std::int64_t> numbers;
    std::map<std::string, std::string> textMap;
    json::Json any;
    json::RawJson kept;
    (void)obj.get(key, s);
    (void)obj.get(key, i64);
    (void)obj.get(key, u16);
    (void)obj.get(key, i32);
    (void)obj.get(key, d);
    (void)obj.get(key, b);
    (void)obj.get(key, opt);
    (void)obj.get(key, texts);
    (void)obj.get(key, numbers);
    (void)obj.get(key, textMap);
    (void)obj.get(key, any);
    // get returns an error, so this branch is the success case: the kept text must be the member's
    // own, less surrounding whitespace.
    if (!obj.get(key, kept)) OV_FUZZ_EXPECT(kept.text == json::trimJson(*raw));
  }
}

// Checks validate, scanValue and splitArray against each other on one text. The implications run
// one way: a valid text must scan, but a text that scans need not be valid.
void readRaw(std::string_view text) {
  const bool valid = !json::validate(text);
  auto end = json::scanValue(text, 0);
  // The end is only bounded by the text's size, not required to reach it.
  if (end) OV_FUZZ_EXPECT(*end <= text.size());
  if (valid) {
    OV_FUZZ_EXPECT(end.ok());
    json::RawJson kept;
    OV_FUZZ_EXPECT(!json::decode(text, kept));
    OV_FUZZ_EXPECT(kept.text == json::trimJson(text));
  }
  if (auto parts = json::splitArray(text)) {
    // Splitting succeeds only on a wholly valid text, and each part must then stand as a value by
    // itself. A valid text that is refused is no failure, as it need not be an array.
    OV_FUZZ_EXPECT(valid);
    for (std::string_view part : *parts)
      OV_FUZZ_EXPECT(!json::validate(part));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = ov::fuzz::asText(data, size);
  // Runs before the object parse so that arrays, scalars and broken texts reach the raw path too.
  readRaw(text);
  if (auto obj = json::Object::parse(text)) {
    OV_FUZZ_EXPECT(!json::validate(text));
    readMembers(*obj);
  }
  return 0;
}
