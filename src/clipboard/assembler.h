#pragma once
// Reassembly of one chunked clipboard message from the viewer: one message at a time, bounded in
// chunk count, chunk size and total size. Not thread-safe; the owner guards it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class ClipboardAssembler {
 public:
  static constexpr std::int64_t kMaxChunks = 1366;
  static constexpr size_t kMaxChunkBytes = 49152;
  static constexpr size_t kMaxMessageBytes = 64u << 20;

  // Adds one chunk; returns the whole message when this chunk completed it. A malformed chunk
  // changes nothing; an inconsistent chunk count or a message over the limit drops the assembly.
  std::optional<std::string> add(std::string_view id, std::int64_t index, std::int64_t total,
                                 std::string_view data);
  bool idle() const { return id_.empty(); }

 private:
  void clear();

  std::string id_;
  std::vector<std::optional<std::string>> chunks_;
  size_t got_ = 0;
  size_t bytes_ = 0;
};

}  // namespace ov
