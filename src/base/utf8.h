#pragma once
// Small UTF-8 helpers. Invalid bytes count as one code point each and decode as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

struct Utf8Decoded {
  char32_t codePoint = 0xFFFD;
  size_t length = 1;  // bytes consumed (1 for an invalid byte)
  bool valid = false;
};

// Decodes the first code point of a non-empty text.
Utf8Decoded utf8DecodeOne(std::string_view text);
std::string utf8Encode(char32_t codePoint);
// Number of code points.
size_t utf8Length(std::string_view text);
// The first n code points, bytes unchanged.
std::string_view utf8Prefix(std::string_view text, size_t n);
// The text with every invalid byte replaced by U+FFFD.
std::string utf8Sanitize(std::string_view text);
bool utf8Valid(std::string_view text);

}  // namespace ov
