#include "transfer/util.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <utility>
#include <vector>

#include "base/format.h"

namespace ov::transfer {

bool validFileName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  // "a/b" has the last element "b" and is refused here. "/" is its own last element, so the
  // character loop below refuses it.
  if (lastElement(name) != name) return false;
  for (char ch : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    if (std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // A trailing slash leaves pos equal to the size, which yields one more empty part that is
  // skipped; then pos passes the size and the loop ends.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. With nothing to remove, a rooted path drops it and a
      // relative one keeps it: "/../a" gives "/a", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string absolutePath(std::string_view path, std::string_view cwd) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::string joined(cwd);
  joined += '/';
  joined += path;
  return cleanPath(joined);
}

bool insideAnyFolder(int fd, const std::vector<std::string>& folders) {
  std::vector<std::pair<dev_t, ino_t>> ids;
  for (const std::string& folder : folders) {
    struct stat st {};
    if (!folder.empty() && stat(folder.c_str(), &st) == 0) ids.emplace_back(st.st_dev, st.st_ino);
  }
  if (ids.empty()) return false;
  auto isOne = [&ids](const struct stat& st) {
    for (const auto& [dev, ino] : ids)
      if (st.st_dev == dev && st.st_ino == ino) return true;
    return false;
  };
  struct stat self {};
  if (fstat(fd, &self) != 0) return true;
  if (isOne(self)) return true;
  // The kernel's name for the open file: absolute, no links, no "..".
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return true;
  std::string path(buf, static_cast<size_t>(n));
  while (path.size() > 1) {
    const size_t slash = path.rfind('/');
    path.resize(slash == 0 ? 1 : slash);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && isOne(st)) return true;
  }
  return false;
}

std::string utcTimeText(std::int64_t seconds, std::int64_t nanos) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Padding to nine digits keeps the leading zeros: 5,000,000 ns becomes "005000000" and then
  // ".005".
  if (nanos > 0) {
    std::string frac = format("%09d", nanos);
    while (!frac.empty() && frac.back() == '0')
      frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::optional<Digest> parseHexDigest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Digest d{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
    d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return d;
}

std::string upperHex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool constantTimeEqual(const Digest& a, const Digest& b) {
  // volatile makes each pass really read and write diff, so the loop cannot be cut short at the
  // first difference.
  volatile std::uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->ctx);
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &n);
  return d;
}

Result<std::string> inflateCapped(std::string_view compressed, size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Error("invalid compressed chunk");
  // The buffer is the cap, filled by a single inflate call. With decodeChunk's limit of
  // kUploadChunkBytes + 1, a chunk of exactly kUploadChunkBytes passes and one byte more is
  // refused.
  std::string out(limit, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  std::string headerError;
  // zlib's own text is kept just for a failure that names the header before any output. inflateEnd
  // then runs ahead of every return below, so the stream's memory is released on failure too.
  if (rc == Z_DATA_ERROR && z.total_out == 0 && z.msg != nullptr &&
      std::string_view(z.msg).find("header") != std::string_view::npos) {
    headerError = std::string("zlib: ") + z.msg;
  }
  inflateEnd(&z);
  if (!headerError.empty()) return Error(headerError);
  // Anything but a complete stream (bad data, bad checksum, a preset dictionary, truncation, or
  // output that reached the cap) fails.
  if (rc != Z_STREAM_END || produced == 0 || produced >= limit)
    return Error("invalid compressed chunk");
  out.resize(produced);
  return out;
}

}  // namespace ov::transfer
