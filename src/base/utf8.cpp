/*
 * Decodes, encodes, measures and repairs UTF-8 text. utf8DecodeOne judges the one sequence at the
 * front of a view, and the functions that walk a text move on by the length it reports. That
 * length is at least 1 even for a bad byte, so the walks end, and no state is kept between calls.
 */
#include "base/utf8.h"

namespace ov {

Utf8Decoded utf8DecodeOne(std::string_view text) {
  Utf8Decoded r;
  if (text.empty()) return r;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(0);
  if (c < 0x80) return {c, 1, true};
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong two-byte forms, so the range starts at C2. A continuation
  // byte (80 to BF) in lead position falls through to the invalid result.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return r;
  }
  // A sequence cut off by the end of the text is invalid, and its lead byte is consumed alone.
  if (text.size() <= need) return r;
  for (size_t i = 1; i <= need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return r;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates, and values past the end
  // such as F4 90 80 80, which gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return r;
  return {cp, need + 1, true};
}

std::string utf8Encode(char32_t cp) {
  std::string out;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

size_t utf8Length(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8DecodeOne(text.substr(i)).length;
  }
  return n;
}

std::string_view utf8Prefix(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) {
    i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8DecodeOne(text.substr(i)).length;
  }
  return text.substr(0, i);
}

std::string utf8Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Utf8Decoded d = utf8DecodeOne(text.substr(i));
    if (d.valid)
      out.append(text.substr(i, d.length));
    else
      out += "\xEF\xBF\xBD";
    i += d.length;
  }
  return out;
}

bool utf8Valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Utf8Decoded d = utf8DecodeOne(text.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

}  // namespace ov
