/*
 * Checks JSON text, splits it into raw pieces and decodes single pieces into typed values. A
 * recursive scanner does the checking: each scan function takes the index where a value starts and
 * returns the index just after it, or an error with the offset. splitArray and Object::parse
 * validate the whole text first and then walk it again to cut out elements or members, which stay
 * undecoded. The functions in detail later turn such a piece into a string, bool, number or Json,
 * leaving the output untouched when they fail.
 */
#include "base/json.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/text.h"

namespace ov::json {
namespace {

// Scanning recurses for each nested container, so this limit bounds the use of the stack. The
// outermost container has depth 0, which lets 1001 levels through.
constexpr int kMaxDepth = 1000;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i]))
    ++i;
  return i;
}

Error syntaxError(std::string_view what, size_t at) {
  return errorf("invalid JSON: %s at offset %d", what, at);
}

// Finds the end of a string without decoding it. Surrogate escapes are not checked for pairing
// here; decodeString deals with them.
Result<size_t> scanString(std::string_view t, size_t i) {
  // t[i] == '"'
  ++i;
  while (i < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return syntaxError("control character in string", i);
    if (c == '\\') {
      if (i + 1 >= t.size()) break;
      char e = t[i + 1];
      if (e == 'u') {
        if (i + 6 > t.size()) break;
        for (size_t k = i + 2; k < i + 6; ++k) {
          if (!std::isxdigit(static_cast<unsigned char>(t[k])))
            return syntaxError("bad unicode escape", k);
        }
        i += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
        return syntaxError("bad escape", i + 1);
      i += 2;
      continue;
    }
    ++i;
  }
  return syntaxError("unterminated string", t.size());
}

// Follows the JSON number grammar: "-0.5e3" passes, while "-", "1." and "2e" fail because digits
// must follow.
Result<size_t> scanNumber(std::string_view t, size_t i) {
  size_t start = i;
  auto digits = [&] {
    size_t s = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
      ++i;
    return i - s;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone. For "01" the scan ends after the 0, and the caller then rejects
  // the 1 as something that cannot follow a value.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return syntaxError("bad number", start);
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return syntaxError("bad number", start);
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return syntaxError("bad number", start);
  }
  return i;
}

Result<size_t> scanAt(std::string_view t, size_t i, int depth);

// Scans objects and arrays in one loop; the only differences are the key with its colon and the
// closing character. t[i] must be the opening bracket.
Result<size_t> scanContainer(std::string_view t, size_t i, int depth) {
  if (depth > kMaxDepth) return syntaxError("nesting too deep", i);
  const bool object = t[i] == '{';
  const char close = object ? '}' : ']';
  i = skipSpace(t, i + 1);
  if (i < t.size() && t[i] == close) return i + 1;
  while (true) {
    if (object) {
      if (i >= t.size() || t[i] != '"') return syntaxError("expected object key", i);
      auto k = scanString(t, i);
      if (!k) return k;
      i = skipSpace(t, *k);
      if (i >= t.size() || t[i] != ':') return syntaxError("expected ':'", i);
      i = skipSpace(t, i + 1);
    }
    auto v = scanAt(t, i, depth + 1);
    if (!v) return v;
    i = skipSpace(t, *v);
    if (i < t.size() && t[i] == ',') {
      // A closing bracket is not looked for after a comma, so "[1,]" fails in scanAt and
      // "{"a":1,}" fails at the missing key.
      i = skipSpace(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == close) return i + 1;
    return syntaxError(object ? "expected ',' or '}'" : "expected ',' or ']'", i);
  }
}

Result<size_t> scanAt(std::string_view t, size_t i, int depth) {
  if (i >= t.size()) return syntaxError("unexpected end", i);
  char c = t[i];
  if (c == '{' || c == '[') return scanContainer(t, i, depth);
  if (c == '"') return scanString(t, i);
  if (c == '-' || (c >= '0' && c <= '9')) return scanNumber(t, i);
  for (std::string_view lit : {"true", "false", "null"}) {
    // Only the literal itself is matched; in "nullx" the x is left for the caller to refuse.
    if (t.substr(i, lit.size()) == lit) return i + lit.size();
  }
  return syntaxError("unexpected character", i);
}

// Judges by the first character alone, which is enough for naming the type in an error message.
std::string typeNameOf(std::string_view raw) {
  if (raw.empty()) return "nothing";
  switch (raw[0]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

}  // namespace

Result<size_t> scanValue(std::string_view text, size_t pos) {
  return scanAt(text, skipSpace(text, pos), 0);
}

// scanValue stops after one value, so anything but white space behind it has to be refused here.
Error validate(std::string_view text) {
  auto end = scanValue(text, 0);
  if (!end) return end.error();
  size_t rest = skipSpace(text, *end);
  if (rest != text.size()) return syntaxError("trailing data", rest);
  return {};
}

std::string_view trimJson(std::string_view text) {
  size_t b = skipSpace(text, 0);
  size_t e = text.size();
  while (e > b && isSpace(text[e - 1]))
    --e;
  return text.substr(b, e - b);
}

// The pieces are views into the caller's text, not copies, so that text must outlive them. " [1,
// [2,3]] " gives "1" and "[2,3]".
Result<std::vector<std::string_view>> splitArray(std::string_view text) {
  std::string_view t = trimJson(text);
  if (t.empty() || t[0] != '[') return detail::typeError(t, "array");
  if (Error e = validate(t)) return e;
  std::vector<std::string_view> out;
  size_t i = skipSpace(t, 1);
  // Indexing without a bounds check is possible here and in the loop because validate has already
  // proved that the closing bracket exists.
  if (t[i] == ']') return out;
  while (true) {
    // Depth 1 is the depth that validate gave the elements, so the nesting limit falls in the same
    // place.
    auto end = scanAt(t, i, 1);
    if (!end) return end.error();
    out.push_back(t.substr(i, *end - i));
    i = skipSpace(t, *end);
    if (t[i] == ']') return out;
    i = skipSpace(t, i + 1);  // ','
  }
}

// Keeps its own copy of the text and stores each member as a decoded key with the begin and end
// offsets of its raw value. Offsets stay right when the object is moved or copied, where views
// into text_ could dangle.
Result<Object> Object::parse(std::string_view text) {
  std::string_view t = trimJson(text);
  if (t.empty() || t[0] != '{') return detail::typeError(t, "object");
  if (Error e = validate(t)) return e;
  Object obj;
  obj.text_ = std::string(t);
  std::string_view s = obj.text_;
  size_t i = skipSpace(s, 1);
  if (s[i] == '}') return obj;
  while (true) {
    auto keyEnd = scanString(s, i);
    if (!keyEnd) return keyEnd.error();
    Member m;
    if (Error e = detail::decodeString(s.substr(i, *keyEnd - i), m.key)) return e;
    i = skipSpace(s, *keyEnd);
    i = skipSpace(s, i + 1);  // ':'
    auto valueEnd = scanAt(s, i, 1);
    if (!valueEnd) return valueEnd.error();
    m.begin = i;
    m.end = *valueEnd;
    obj.members_.push_back(std::move(m));
    i = skipSpace(s, *valueEnd);
    if (s[i] == '}') return obj;
    i = skipSpace(s, i + 1);  // ','
  }
}

// Searches from the back so that the last of several matching keys wins: for {"a":1,"a":2},
// raw("a") gives "2". The view points into text_ and is valid only while this object lives
// unchanged. A missing key gives nullopt, whereas an explicit null gives the text "null".
std::optional<std::string_view> Object::raw(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (equalFoldAscii(it->key, key)) {
      return std::string_view(text_).substr(it->begin, it->end - it->begin);
    }
  }
  return std::nullopt;
}

namespace detail {

Error typeError(std::string_view raw, std::string_view typeName) {
  return errorf("json: cannot unmarshal %s into %s", typeNameOf(trimJson(raw)), typeName);
}

namespace {

// The code unit of the four hexadecimal digits at `pos`; nothing when they are not all there.
std::optional<unsigned> hexUnit(std::string_view raw, size_t pos) {
  if (pos + 4 > raw.size()) return std::nullopt;
  unsigned v = 0;
  const char* begin = raw.data() + pos;
  // from_chars accepts a shorter run of digits, so the end is compared too: "00g1" stops after two
  // and is refused.
  auto [end, ec] = std::from_chars(begin, begin + 4, v, 16);
  if (ec != std::errc() || end != begin + 4) return std::nullopt;
  return v;
}

}  // namespace

Error decodeString(std::string_view raw, std::string& out) {
  if (raw.empty() || raw[0] != '"') return typeError(raw, "string");
  // The false argument turns exceptions off; a failed parse yields a discarded value, which is
  // tested next.
  Json j = Json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_string()) {
    // A lone surrogate escape is not valid UTF-16; decode it leniently as U+FFFD like other
    // readers do. Every other escape is copied as it is, so that an escaped backslash before a
    // "u" is never taken for the start of an escape.
    std::string fixed;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        fixed += raw[i];
        continue;
      }
      if (raw[i + 1] != 'u') {
        fixed.append(raw.substr(i, 2));
        ++i;
        continue;
      }
      std::optional<unsigned> v = hexUnit(raw, i + 2);
      if (v && *v >= 0xD800 && *v <= 0xDFFF) {
        std::optional<unsigned> lo;
        // Only a high surrogate, below 0xDC00, can open a pair. Both escapes together take 12
        // characters, so the last one is at i + 11.
        if (*v < 0xDC00 && i + 11 < raw.size() && raw[i + 6] == '\\' && raw[i + 7] == 'u')
          lo = hexUnit(raw, i + 8);
        if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
          fixed.append(raw.substr(i, 12));
          i += 11;
          continue;
        }
        fixed += "\\ufffd";
        i += 5;
        continue;
      }
      // Only the backslash is copied here; the "u" and the digits follow as ordinary characters in
      // the next rounds.
      fixed += raw[i];
    }
    j = Json::parse(fixed, nullptr, false);
    if (j.is_discarded() || !j.is_string()) return typeError(raw, "string");
  }
  out = j.get<std::string>();
  return {};
}

// The comparison is exact, so raw must carry no surrounding white space.
Error decodeBool(std::string_view raw, bool& out) {
  if (raw == "true")
    out = true;
  else if (raw == "false")
    out = false;
  else
    return typeError(raw, "bool");
  return {};
}

// The parser stores a negative integer as signed and one without a minus sign as unsigned, hence
// the two branches. The second compares with max alone, so min must not be above zero and max must
// not be negative. With a range of -128 to 127, 300 is reported as an overflow, while 1.5 is
// reported as a number of the wrong kind.
Error decodeSigned(std::string_view raw, std::int64_t min, std::int64_t max, std::int64_t& out,
                   std::string_view typeName) {
  Json j = Json::parse(raw, nullptr, false);
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    std::int64_t v = j.get<std::int64_t>();
    if (v < min || v > max) return errorf("json: number %s overflows %s", raw, typeName);
    out = v;
    return {};
  }
  if (j.is_number_unsigned()) {
    std::uint64_t v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max))
      return errorf("json: number %s overflows %s", raw, typeName);
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (j.is_number()) return errorf("json: cannot unmarshal number %s into %s", raw, typeName);
  return typeError(raw, typeName);
}

Error decodeUnsigned(std::string_view raw, std::uint64_t max, std::uint64_t& out,
                     std::string_view typeName) {
  Json j = Json::parse(raw, nullptr, false);
  // The second test admits "-0", which the parser stores as a signed integer. Other negative
  // integers fall through to the error for numbers.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
    std::uint64_t v = j.get<std::uint64_t>();
    if (v > max) return errorf("json: number %s overflows %s", raw, typeName);
    out = v;
    return {};
  }
  if (j.is_number()) return errorf("json: cannot unmarshal number %s into %s", raw, typeName);
  return typeError(raw, typeName);
}

// Integers are accepted as well and converted to double.
Error decodeDouble(std::string_view raw, double& out) {
  Json j = Json::parse(raw, nullptr, false);
  if (!j.is_number()) return typeError(raw, "number");
  out = j.get<double>();
  return {};
}

// validate runs first so that the nesting limit and the errors with offsets apply here too, before
// the library builds the tree.
Error decodeJsonValue(std::string_view raw, Json& out) {
  if (Error e = validate(raw)) return e;
  Json j = Json::parse(raw, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON");
  out = std::move(j);
  return {};
}

}  // namespace detail

// The -1 asks for compact output on one line. With the replace handler, invalid UTF-8 becomes
// U+FFFD instead of making the library throw.
std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Going through a Json string value gives the surrounding quotes and the escapes, along with the
// same treatment of invalid UTF-8.
std::string quoteString(std::string_view text) {
  return dump(Json(std::string(text)));
}

}  // namespace ov::json
