#pragma once
// printf-style formatting with the verbs the log and error texts use:
//   %s text, %d decimal integer, %x lower-case hexadecimal, %q quoted text with escapes,
//   %v a value's plain form (an error's message, "<nil>" for no error, true/false),
//   %w like %v, and in errorf the error becomes the cause of the new error; %f %g for numbers;
//   %% a percent sign. Flags "-+ 0", a width and a precision are honoured where they make sense.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace ov {

struct FormatArg {
  std::variant<std::string_view, std::int64_t, std::uint64_t, bool, double, const Error*,
               std::nullptr_t>
      value;

  FormatArg(std::string_view s) : value(s) {}                      // NOLINT
  FormatArg(const std::string& s) : value(std::string_view(s)) {}  // NOLINT
  FormatArg(const char* s)
      : value(s ? std::string_view(s) : std::string_view("<nil>")) {}  // NOLINT
  FormatArg(bool b) : value(b) {}                                      // NOLINT
  FormatArg(char c) : value(static_cast<std::int64_t>(c)) {}           // NOLINT
  template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) FormatArg(I i)
      : value(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) FormatArg(U u)
      : value(static_cast<std::uint64_t>(u)) {}          // NOLINT
  FormatArg(double d) : value(d) {}                      // NOLINT
  FormatArg(float f) : value(static_cast<double>(f)) {}  // NOLINT
  FormatArg(const Error& e) : value(&e) {}               // NOLINT
  FormatArg(std::nullptr_t) : value(nullptr) {}          // NOLINT
};

struct Formatted {
  std::string text;
  Error wrapped;  // the error consumed by the first %w, if any
};

Formatted formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args);

// An object rather than a function template, so that an unqualified call never also finds
// std::format by argument-dependent lookup: newer standard libraries pull <format> in through
// <chrono>, and a call with a std::string argument would be ambiguous.
struct FormatFunction {
  template <class... A>
  std::string operator()(std::string_view fmt, const A&... args) const {
    return formatArgs(fmt, {FormatArg(args)...}).text;
  }
};
inline constexpr FormatFunction format{};

// A new error from a format; an error given to %w stays inspectable as its cause.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  Formatted f = formatArgs(fmt, {FormatArg(args)...});
  if (f.wrapped) return Error::wrap(std::move(f.text), f.wrapped);
  return Error(std::move(f.text));
}

// The text in double quotes with the escapes a reader expects (\" \\ \n \t \r \xNN \uNNNN).
std::string quote(std::string_view text);

}  // namespace ov
