#pragma once
// Protects bytes for the current user: what one user's program protects only that user's
// program can read back.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov {

class SecretBox {
 public:
  virtual ~SecretBox() = default;
  // The protected blob of `plain`; "empty data" for empty input.
  virtual Result<std::string> protect(std::string_view plain) = 0;
  // The plain bytes of a blob made by `protect`; "empty data" for empty input. Never makes a
  // new key.
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
  // Deletes this user's key, wherever it is kept; a key that is already gone is no error.
  virtual Error forget() = 0;
};

}  // namespace ov
