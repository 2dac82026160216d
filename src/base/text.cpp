/*
 * Turns errors into short display text, makes random bytes and hex, converts Base64 both ways, and
 * folds or trims ASCII text. The functions keep no state between calls. Base64 packs three bytes
 * into a 24-bit number and cuts it into four 6-bit digits; decoding runs the same steps backwards
 * and rejects bad input with an error instead of guessing.
 */
#include "base/text.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "base/utf8.h"

namespace ov {

std::string shortError(const Error& err) {
  if (!err) return "";
  std::string_view text = err.message();
  static constexpr std::string_view kMarker = "HubException: ";
  // Searching from the end skips nested wrappers: "HubException: a: HubException: b" gives "b".
  if (size_t at = text.rfind(kMarker); at != std::string_view::npos) {
    text = text.substr(at + kMarker.size());
  }
  static constexpr size_t kMaxCodePoints = 160;
  // The limit counts code points, not bytes: 160 come back unchanged, while 161 become the first
  // 160 plus the ellipsis.
  if (utf8Length(text) <= kMaxCodePoints) return std::string(text);
  return utf8Sanitize(utf8Prefix(text, kMaxCodePoints)) + "\u2026";
}

void randomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // getrandom is missing only on very old kernels; the device gives the same bytes.
      std::ifstream dev("/dev/urandom", std::ios::binary);
      // p and n have moved past what getrandom already delivered, so the device fills only the
      // remainder.
      dev.read(reinterpret_cast<char*>(p), static_cast<std::streamsize>(n));
      if (dev.gcount() == static_cast<std::streamsize>(n)) return;
      std::abort();  // no source of randomness at all: nothing secure can be made
    }
    // getrandom may deliver fewer bytes than asked for, so the loop goes on until n reaches 0.
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string randomHex(size_t n) {
  std::string bytes(n, '\0');
  randomBytes(bytes.data(), n);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // The unsigned type keeps both digit indexes within 0 to 15; byte 0xAF gives 10 and 15, hence
  // "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes need 2 groups, so 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop bytes above 0x7F from spreading sign bits into their neighbours.
    // "Man" becomes 0x4D616E, whose 6-bit parts 19, 22, 5 and 46 give "TWFu".
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte fills two digits and two leftover bytes fill three, with '=' making up the
  // fourth place: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // Line breaks are skipped, as common decoders do; everything else must be the alphabet.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(clean[i + k]);
      // Padding counts only in the last two places of the final group. Any other '=' falls through
      // to base64Value, which returns -1 for it, and a digit after padding is refused by the pads
      // test, as in "TQ=A".
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0 || (v[k] = base64Value(c)) < 0) {
        return Error("illegal base64 data at input byte " + std::to_string(i + k));
      }
    }
    uint32_t word =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>((word >> 16) & 0xFF);
    // Each '=' stands for one byte less: "TQ==" packs to 0x4D0000 and yields only "M".
    if (pads < 2) out += static_cast<char>((word >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(word & 0xFF);
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    // Only A to Z were folded, so bytes outside ASCII must match exactly.
    if (x != y) return false;
  }
  return true;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(kSpace);
  // Blank or empty text ends here, so the search from the end below is sure to find a character.
  // The result points into the caller's text and must not outlive it.
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

}  // namespace ov
