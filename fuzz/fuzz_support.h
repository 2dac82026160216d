#pragma once
// Helpers the fuzz targets share: a check that reports a broken expectation as a crash (so that
// libFuzzer keeps the input), and the cutting of one input into a sequence of messages.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ov::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz expectation broken: %s\n", what);
  std::abort();
}

#define OV_FUZZ_EXPECT(cond)              \
  do {                                    \
    if (!(cond)) ::ov::fuzz::fail(#cond); \
  } while (0)

inline std::string_view asText(const std::uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Messages separated by a newline byte (which no wire record needs unescaped), at most `limit`.
inline std::vector<std::string_view> lines(std::string_view text, size_t limit = 64) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (out.size() < limit) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace ov::fuzz
