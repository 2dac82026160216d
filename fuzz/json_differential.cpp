// The JSON reader against nlohmann-json: where both accept a text, every value read must agree.
// Object keys match without regard to letter case with the last match winning, so a key is
// compared only when the object has no other key that differs from it in case alone.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "fuzz_support.h"

namespace {

using namespace ov;
using Json = json::Json;

// Declared ahead because agreeObject and agreeArray call it for each child, so nesting is followed
// by mutual recursion. `raw` must be the text of exactly the node in `expected`.
void agree(const Json& expected, std::string_view raw);

void agreeObject(const Json& expected, std::string_view raw) {
  auto obj = json::Object::parse(raw);
  OV_FUZZ_EXPECT(obj.ok());
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    // The count includes the key itself, so 1 means no rival spelling. In {"a":1,"A":2} both keys
    // count 2: a lookup of "a" yields the last match, 2, while `expected` holds 1, so only
    // presence is checked.
    int variants = 0;
    for (auto other = expected.begin(); other != expected.end(); ++other)
      if (equalFoldAscii(other.key(), it.key())) ++variants;
    std::optional<std::string_view> member = obj->raw(it.key());
    OV_FUZZ_EXPECT(member.has_value());
    if (variants == 1) agree(it.value(), *member);
  }
}

void agreeArray(const Json& expected, std::string_view raw) {
  auto parts = json::splitArray(raw);
  OV_FUZZ_EXPECT(parts.ok());
  // Must precede the loop: indexing a const array past its end is undefined in nlohmann-json.
  OV_FUZZ_EXPECT(parts->size() == expected.size());
  for (size_t i = 0; i < parts->size(); ++i)
    agree(expected[i], (*parts)[i]);
}

void agree(const Json& expected, std::string_view raw) {
  switch (expected.type()) {
    case Json::value_t::object:
      agreeObject(expected, raw);
      return;
    case Json::value_t::array:
      agreeArray(expected, raw);
      return;
    case Json::value_t::string: {
      std::string s;
      OV_FUZZ_EXPECT(!json::decode(raw, s));
      OV_FUZZ_EXPECT(s == expected.get_ref<const std::string&>());
      return;
    }
    case Json::value_t::boolean: {
      // Starts as the opposite of the expected value, so a decode that reports success without
      // writing is caught.
      bool b = !expected.get<bool>();
      OV_FUZZ_EXPECT(!json::decode(raw, b));
      OV_FUZZ_EXPECT(b == expected.get<bool>());
      return;
    }
    case Json::value_t::number_integer: {
      std::int64_t i = 0;
      OV_FUZZ_EXPECT(!json::decode(raw, i));
      OV_FUZZ_EXPECT(i == expected.get<std::int64_t>());
      return;
    }
    // The parser types non-negative integers as unsigned and negative ones as signed: 5 comes
    // here, -5 goes to the case above, and an integer too large for 64 bits becomes a float.
    case Json::value_t::number_unsigned: {
      std::uint64_t u = 0;
      OV_FUZZ_EXPECT(!json::decode(raw, u));
      OV_FUZZ_EXPECT(u == expected.get<std::uint64_t>());
      return;
    }
    case Json::value_t::number_float: {
      double d = 0;
      OV_FUZZ_EXPECT(!json::decode(raw, d));
      // Exact equality on purpose: both readers must round the text to the same double.
      OV_FUZZ_EXPECT(d == expected.get<double>());
      return;
    }
    case Json::value_t::null:
      OV_FUZZ_EXPECT(json::trimJson(raw) == "null");
      return;
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = ov::fuzz::asText(data, size);
  // validate returns an error, so true means rejected. A text that only one reader accepts ends
  // the run without a failure.
  if (json::validate(text)) return 0;
  Json expected = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (expected.is_discarded()) return 0;
  agree(expected, text);
  return 0;
}
