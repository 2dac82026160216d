#pragma once
// Small pieces the transfers share: the file-name rule, lexical path cleaning, the UTC time text
// of listings, SHA-256 and the capped zlib inflate.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::transfer {

// A plain file name: 1 to 255 bytes, not "." or "..", not ending in a dot or a space, no
// character below U+0020 and none of < > : " / \ | ? *. One rule for every viewer, so the
// Windows character set is refused on Linux too. Device names such as CON are accepted.
bool validFileName(std::string_view name);

// The path with "." and ".." resolved and repeated or trailing slashes removed, by text alone
// (symbolic links are not looked at). "" gives ".".
std::string cleanPath(std::string_view path);
// The last element of a path: trailing slashes ignored; "" gives "." and "///" gives "/".
std::string lastElement(std::string_view path);
// `path` made absolute against `cwd` and cleaned.
std::string absolutePath(std::string_view path, std::string_view cwd);

// True when the open file or folder `fd` is one of `folders` or lies anywhere below one. Judged
// by identity (device and inode) of the file and of every folder above its real path, so "..",
// symbolic links, bind mounts and other spellings of a folder give the same answer. A file whose
// place cannot be told counts as inside while any of the folders exists.
bool insideAnyFolder(int fd, const std::vector<std::string>& folders);

// RFC 3339 in UTC with the fraction's trailing zeros left out: "2024-03-05T14:07:09.5Z".
std::string utcTimeText(std::int64_t seconds, std::int64_t nanos);

using Digest = std::array<std::uint8_t, 32>;

// Decodes 64 hexadecimal digits of either case; nothing for any other text.
std::optional<Digest> parseHexDigest(std::string_view text);
std::string upperHex(const Digest& digest);
// Compares every byte whatever the earlier ones were.
bool constantTimeEqual(const Digest& a, const Digest& b);

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Inflates a zlib stream (RFC 1950, no preset dictionary) into at most `limit` bytes. Failing
// texts: "invalid compressed chunk" for a bad or truncated stream, an empty result or one that
// reaches `limit`; the decompressor's own text for a bad stream header.
Result<std::string> inflateCapped(std::string_view compressed, size_t limit);

}  // namespace ov::transfer
