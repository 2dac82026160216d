#pragma once
// The entry that starts a program when the user signs in.

#include <string>

#include "base/error.h"

namespace ov {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Where the entry lives, or the error of finding that place.
  virtual Result<std::string> entryPath() const = 0;
  // Writes (or replaces) the entry: at sign-in it runs `program` with `argument`; `description`
  // is what desktops show for it.
  virtual Error write(const std::string& program, const std::string& argument,
                      const std::string& description) = 0;
  // Deletes the entry; an entry that is already gone is no error.
  virtual Error remove() = 0;
};

}  // namespace ov
