#pragma once
// The start-at-sign-in entry as an XDG autostart desktop entry:
// "<config folder>/autostart/ostrane-velloq.desktop".

#include <string>

#include "platform/autostart.h"
#include "platform/places.h"

namespace ov {

class LinuxAutostart final : public Autostart {
 public:
  explicit LinuxAutostart(const Places& places) : places_(places) {}
  Result<std::string> entryPath() const override;
  Error write(const std::string& program, const std::string& argument,
              const std::string& description) override;
  Error remove() override;

 private:
  const Places& places_;
};

// The desktop entry's text.
Result<std::string> autostartEntryText(const std::string& program, const std::string& argument,
                                       const std::string& description);

// One argument of an Exec line, quoted and escaped as desktop entries require (before the
// general escaping of string values).
std::string quoteExecArgument(const std::string& arg);

}  // namespace ov
