// A list of copied files announced by the viewer on the "clipboard" channel: read, checked as
// the host checks it before receiving anything, and each accepted path turned into a local one.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "clipboard/manifest.h"
#include "fuzz_support.h"

namespace {

// An accepted relative path stays inside the receipt folder: no empty, "." or ".." element, no
// absolute start, nothing that is not a name.
void checkLocalPath(const std::string& local) {
  OV_FUZZ_EXPECT(!local.empty() && local.front() != '/' && local.back() != '/');
  OV_FUZZ_EXPECT(local.find("//") == std::string::npos);
  OV_FUZZ_EXPECT(local.find('\\') == std::string::npos);
  OV_FUZZ_EXPECT(local.find('\0') == std::string::npos);
  size_t start = 0;
  for (;;) {
    size_t end = local.find('/', start);
    std::string_view element = std::string_view(local).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    OV_FUZZ_EXPECT(element != "." && element != "..");
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

bool allTextsValid(const ov::Manifest& m) {
  if (!ov::utf8Valid(m.manifestId)) return false;
  for (const ov::ManifestEntry& e : m.entries)
    if (!ov::utf8Valid(e.relativePath) || !ov::utf8Valid(e.lastWriteTimeUtc)) return false;
  return true;
}

// What the host would write back is read again to the same list.
void checkRoundTrip(const ov::Manifest& m) {
  auto again = ov::json::Object::parse(ov::json::dump(ov::toJson(m)));
  OV_FUZZ_EXPECT(again.ok());
  ov::Manifest back;
  OV_FUZZ_EXPECT(!ov::fromJson(*again, back));
  OV_FUZZ_EXPECT(back.manifestId == m.manifestId && back.totalBytes == m.totalBytes);
  OV_FUZZ_EXPECT(back.entries.size() == m.entries.size());
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const ov::ManifestEntry &a = m.entries[i], &b = back.entries[i];
    OV_FUZZ_EXPECT(a.relativePath == b.relativePath && a.isDirectory == b.isDirectory &&
                   a.size == b.size && a.attributes == b.attributes &&
                   a.lastWriteTimeUtc == b.lastWriteTimeUtc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto obj = ov::json::Object::parse(ov::fuzz::asText(data, size));
  if (!obj) return 0;
  ov::Manifest manifest;
  if (ov::fromJson(*obj, manifest)) return 0;
  for (const ov::ManifestEntry& e : manifest.entries) {
    auto local = ov::safeRelativePath(e.relativePath);
    if (local) checkLocalPath(*local);
  }
  if (ov::validateIncomingManifest(manifest)) return 0;
  std::int64_t total = 0;
  for (const ov::ManifestEntry& e : manifest.entries) {
    OV_FUZZ_EXPECT(ov::safeRelativePath(e.relativePath).ok());
    if (!e.isDirectory) {
      OV_FUZZ_EXPECT(e.size >= 0 && e.size <= ov::kMaxReceivedFileBytes);
      total += e.size;
    }
  }
  OV_FUZZ_EXPECT(total <= ov::kMaxReceivedTotalBytes);
  if (allTextsValid(manifest)) checkRoundTrip(manifest);
  return 0;
}
