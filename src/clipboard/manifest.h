#pragma once
// Lists of copied files as they travel on the "clipboard" channel (type 44): built from the
// host's copied paths, checked when they come from the viewer, and the private folder that the
// viewer's copied files are received into.

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/clipboard.h"

namespace ov {

inline constexpr size_t kMaxManifestEntries = 500;
inline constexpr size_t kMaxCopiedPaths = kMaxClipboardPaths;  // paths taken from one copy
inline constexpr int kMaxBuildDepth = 8;                       // the copied folder counts as 1
inline constexpr size_t kMaxRelativePathBytes = 259;
inline constexpr size_t kMaxReceivedElements = 9;
inline constexpr std::int64_t kMaxReceivedFileBytes = 104857600;   // 100 MiB
inline constexpr std::int64_t kMaxReceivedTotalBytes = 524288000;  // 500 MiB
inline constexpr size_t kMaxManifestIdBytes = 128;

inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrDirectory = 0x10;

struct ManifestEntry {
  std::string relativePath;  // elements joined by '\'; the first is the copied item's name
  bool isDirectory = false;
  std::int64_t size = 0;
  std::uint32_t attributes = 0;
  std::string lastWriteTimeUtc;
};

struct Manifest {
  std::string manifestId;
  std::vector<ManifestEntry> entries;
  std::int64_t totalBytes = 0;
};

Error fromJson(const json::Object& obj, ManifestEntry& out);
Error fromJson(const json::Object& obj, Manifest& out);
json::OrderedJson toJson(const Manifest& m);

// A manifest of the host's copied paths with, parallel to its entries, the local path of each
// file (an empty text for each folder). Folders are walked in name order; links inside them,
// names with '\' or that are not UTF-8, and entries whose relative path is too long are left
// out. Fails with "too many copied paths" (more than kMaxCopiedPaths), "too many copied files or
// folders", "copied folders are nested too deeply" or "nothing readable was copied". A folder is
// read only as far as the entries still allowed: one with more children than that fails the
// whole manifest without being read to its end. When `abandon` is requested the build ends at
// the next entry with "stopped".
struct BuiltManifest {
  Manifest manifest;
  std::vector<std::string> localPaths;
};
Result<BuiltManifest> buildClipboardManifest(const std::vector<std::string>& copiedPaths,
                                             std::stop_token abandon = {});

// Checks a manifest from the viewer; the error's text goes into the user's notice.
Error validateIncomingManifest(const Manifest& m);
// A received relative path as a local one ('/' between its elements), or why it is refused.
Result<std::string> safeRelativePath(std::string_view relativePath);

// "OstraneClipboard-<uid>-<display>" in the temporary folder.
std::string clipboardReceiptRoot();
// Creates the root (0700) when missing and checks that it is a real folder of this user with no
// rights for others; an error otherwise (then nothing in or at it may be touched).
Error prepareReceiptRoot(const std::string& root);
// Deletes everything in the root except `keep`; never follows links.
void cleanReceiptRoot(const std::string& root, const std::string& keep);
// Deletes a folder with everything in it; never follows links.
void removeTree(const std::string& path);

}  // namespace ov
