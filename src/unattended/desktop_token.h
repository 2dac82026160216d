#pragma once
// The restore token of the desktop's remembered remote-desktop grant (the portal's, on Wayland
// desktops that ask the person at the screen): the install asks the desktop once, and each later
// session brings the token the last one answered with. Kept beside host.dat in desktop.dat,
// protected by the same key; a token is a secret, never logged and never kept in the clear.

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/places.h"
#include "platform/secret_box.h"

namespace ov {

// "<install folder>/desktop.dat".
std::string desktopTokenPath(const Places& places);

class DesktopTokenStore {
 public:
  DesktopTokenStore(const Places& places, SecretBox& box) : places_(places), box_(box) {}
  // The token; empty when none is kept. Errors: the file cannot be read or opened.
  Result<std::string> load() const;
  // Replaces the token (a fresh 0600 file renamed over the old in the 0700 install folder); an
  // empty token removes it.
  Error save(std::string_view token);
  // Deletes the file; one already gone is no error.
  Error remove();

 private:
  const Places& places_;
  SecretBox& box_;
  std::mutex saveMu_;  // one save at a time writes the temporary file
};

}  // namespace ov
