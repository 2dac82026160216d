#pragma once
// JSON reading the way every record of the system is read: keys match without regard to letter
// case (the last matching key wins), unknown keys are ignored, missing keys and null leave the
// target unchanged, and any value can be kept as its raw JSON text, byte for byte.
//
// A record type opts in with a free function found by argument-dependent lookup:
//   ov::Error fromJson(const ov::json::Object& obj, MyRecord& out);
// Writing uses nlohmann::ordered_json so that keys keep the order they were added in.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ov::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One value's JSON text exactly as it was received ("" when the key was absent).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool isNull() const { return text == "null"; }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// The end offset of the JSON value that starts at `pos` (leading white space allowed).
Result<size_t> scanValue(std::string_view text, size_t pos);
// Checks that `text` is exactly one JSON value, optionally surrounded by white space.
Error validate(std::string_view text);
// The raw texts of the elements of a JSON array.
Result<std::vector<std::string_view>> splitArray(std::string_view text);
// "null", "true", "\"x\"", … with surrounding white space removed.
std::string_view trimJson(std::string_view text);

class Object {
 public:
  // `text` must hold one JSON object.
  static Result<Object> parse(std::string_view text);

  // The raw text of the member whose key equals `key` without regard to ASCII letter case; the
  // last such member wins.
  std::optional<std::string_view> raw(std::string_view key) const;
  bool has(std::string_view key) const { return raw(key).has_value(); }

  // Decodes the member into `out`; a missing member or null leaves `out` unchanged.
  template <class T>
  Error get(std::string_view key, T& out) const;

  size_t size() const { return members_.size(); }
  const std::string& text() const { return text_; }

 private:
  struct Member {
    std::string key;
    size_t begin = 0, end = 0;
  };
  std::string text_;
  std::vector<Member> members_;
};

template <class T>
Error decode(std::string_view raw, T& out);

namespace detail {
Error decodeString(std::string_view raw, std::string& out);
Error decodeBool(std::string_view raw, bool& out);
Error decodeSigned(std::string_view raw, std::int64_t min, std::int64_t max, std::int64_t& out,
                   std::string_view typeName);
Error decodeUnsigned(std::string_view raw, std::uint64_t max, std::uint64_t& out,
                     std::string_view typeName);
Error decodeDouble(std::string_view raw, double& out);
Error decodeJsonValue(std::string_view raw, Json& out);
Error typeError(std::string_view raw, std::string_view typeName);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

template <class T>
Error decode(std::string_view raw, T& out) {
  std::string_view v = trimJson(raw);
  if constexpr (std::is_same_v<T, RawJson>) {
    if (Error e = validate(v)) return e;
    out.text = std::string(v);
    return {};
  } else if constexpr (std::is_same_v<T, Json>) {
    return detail::decodeJsonValue(v, out);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v == "null") {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    if (Error e = decode(v, inner)) return e;
    out = std::move(inner);
    return {};
  } else {
    if (v == "null") return {};
    if constexpr (std::is_same_v<T, std::string>) {
      return detail::decodeString(v, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      return detail::decodeBool(v, out);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::int64_t x = 0;
      if (Error e = detail::decodeSigned(v, std::numeric_limits<T>::min(),
                                         std::numeric_limits<T>::max(), x, "integer"))
        return e;
      out = static_cast<T>(x);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t x = 0;
      if (Error e = detail::decodeUnsigned(v, std::numeric_limits<T>::max(), x, "unsigned integer"))
        return e;
      out = static_cast<T>(x);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      if (Error e = detail::decodeDouble(v, d)) return e;
      out = static_cast<T>(d);
      return {};
    } else if constexpr (detail::IsVector<T>::value) {
      auto parts = splitArray(v);
      if (!parts) return parts.error();
      T result;
      result.reserve(parts->size());
      for (std::string_view part : *parts) {
        typename T::value_type item{};
        if (Error e = decode(part, item)) return e;
        result.push_back(std::move(item));
      }
      out = std::move(result);
      return {};
    } else if constexpr (detail::IsStringMap<T>::value) {
      auto obj = Object::parse(v);
      if (!obj) return obj.error();
      Json keys;
      if (Error e = detail::decodeJsonValue(v, keys)) return e;
      for (auto it = keys.begin(); it != keys.end(); ++it) {
        typename T::mapped_type item{};
        if (Error e = decode(*obj->raw(it.key()), item)) return e;
        out[it.key()] = std::move(item);
      }
      return {};
    } else {
      auto obj = Object::parse(v);
      if (!obj) return obj.error();
      return fromJson(*obj, out);
    }
  }
}

template <class T>
Error Object::get(std::string_view key, T& out) const {
  std::optional<std::string_view> v = raw(key);
  if (!v) return {};
  Error e = decode(*v, out);
  if (e) return e.prefixed("json: field \"" + std::string(key) + "\"");
  return {};
}

// Parses a whole text into a record.
template <class T>
Result<T> parse(std::string_view text) {
  T out{};
  if (Error e = validate(text)) return e;
  if (Error e = decode(text, out)) return e;
  return out;
}

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string dump(const OrderedJson& value);
std::string dump(const Json& value);
// A JSON string literal for `text`.
std::string quoteString(std::string_view text);

}  // namespace ov::json
