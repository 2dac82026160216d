#pragma once
// The program's copy in the install folder, made from the running program's own file.

#include <string>

#include "base/error.h"
#include "platform/places.h"

namespace ov {

// Copies `source` (by default the running program: /proc/self/exe reads its file even after
// that file was replaced on disk) to programCopyPath: "<copy>.new" (0700), synced, renamed over
// the copy. When `source` already is the copy (same device and inode) nothing is copied. Gives
// the copy's path.
Result<std::string> installProgram(const Places& places,
                                   const std::string& source = "/proc/self/exe");

}  // namespace ov
