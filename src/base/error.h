#pragma once
// Errors are values: an Error is either empty (no error) or carries a message and, when it wraps
// another error, that error as its inspectable cause.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ov {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message);

  // An error whose text is `message` and whose cause is `cause` (kept for `is` and `cause`).
  static Error wrap(std::string message, Error cause);

  explicit operator bool() const noexcept { return state_ != nullptr; }
  bool ok() const noexcept { return state_ == nullptr; }

  // The message; empty for no error.
  const std::string& message() const noexcept;
  // The wrapped error, or no error.
  Error cause() const;

  // True when this error or one of its causes is `target` (the same error object, as sentinels
  // are compared).
  bool is(const Error& target) const noexcept;

  // A new error whose message is "<prefix>: <message>", keeping this error as its cause.
  Error prefixed(std::string_view prefix) const;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.state_ == b.state_; }

 private:
  struct State {
    std::string message;
    std::shared_ptr<const State> cause;
  };
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {
    if (!error_) error_ = Error("unknown error");
  }

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace ov
