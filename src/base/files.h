#pragma once
// File-system steps with their errors as values. A missing file or folder gives an error whose
// cause is `notFoundError()`, so callers can tell "not there" from "cannot be read".

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov {

// The sentinel cause of every "no such file or directory" error made here.
const Error& notFoundError();
bool isNotFound(const Error& err);

// "<op> <path>: <system's reason>", with `notFoundError()` as its cause for ENOENT.
Error fileError(std::string_view op, const std::string& path, int errnoValue);

Result<std::string> readWholeFile(const std::string& path);

// Creates `path` and every missing parent with `mode`; existing folders are left as they are.
Error makeFolders(const std::string& path, mode_t mode);

// makeFolders, then the last folder gets exactly `mode` even when it existed before (an install
// folder made by hand or by an older copy with wider rights is narrowed).
Error makePrivateFolder(const std::string& path, mode_t mode);

// Writes `data` to a fresh "<path>.tmp" (any leftover is replaced), with exactly `mode`, syncs
// it, renames it over `path` and syncs the folder. On failure the temporary file is removed and
// `path` is untouched.
Error writeFileReplacing(const std::string& path, std::string_view data, mode_t mode);

// Deletes `path`; a file that is already gone is no error.
Error removeFile(const std::string& path);

// Flushes a folder's entries (after a rename) to disk.
Error syncFolder(const std::string& path);

// The folder part of a path ("/a/b" for "/a/b/c"; "/" for "/c").
std::string parentFolder(const std::string& path);

}  // namespace ov
