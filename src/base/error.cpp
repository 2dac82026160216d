/*
 * Implements errors as shared pointers to immutable states chained through their causes, so copies
 * share one identity and a null pointer means no error.
 */
#include "base/error.h"

namespace ov {

Error::Error(std::string message)
    : state_(std::make_shared<const State>(State{std::move(message), nullptr})) {}

Error Error::wrap(std::string message, Error cause) {
  return Error(std::make_shared<const State>(State{std::move(message), cause.state_}));
}

const std::string& Error::message() const noexcept {
  static const std::string empty;
  return state_ ? state_->message : empty;
}

Error Error::cause() const {
  return state_ ? Error(state_->cause) : Error();
}

// An empty target matches only an empty error; otherwise states are compared by address along the
// chain, so equal texts alone do not match.
bool Error::is(const Error& target) const noexcept {
  if (!target.state_) return state_ == nullptr;
  for (const State* s = state_.get(); s != nullptr; s = s->cause.get()) {
    if (s == target.state_.get()) return true;
  }
  return false;
}

Error Error::prefixed(std::string_view prefix) const {
  if (!state_) return Error();
  std::string text(prefix);
  text += ": ";
  text += state_->message;
  return wrap(std::move(text), *this);
}

}  // namespace ov
