/*
 * Gathers the chunks of one message into slots addressed by index, so they may arrive in any
 * order, and returns them joined once every slot is filled. A valid chunk with a different id
 * discards the unfinished message and starts anew.
 */
#include "clipboard/assembler.h"

namespace ov {

void ClipboardAssembler::clear() {
  id_.clear();
  chunks_.clear();
  got_ = 0;
  bytes_ = 0;
}

std::optional<std::string> ClipboardAssembler::add(std::string_view id, std::int64_t index,
                                                   std::int64_t total, std::string_view data) {
  if (id.empty() || total < 1 || total > kMaxChunks || index < 0 || index >= total ||
      data.size() > kMaxChunkBytes)
    return std::nullopt;
  if (id == id_) {
    if (static_cast<size_t>(total) != chunks_.size()) {
      clear();
      return std::nullopt;
    }
  } else {
    clear();
    id_ = std::string(id);
    chunks_.resize(static_cast<size_t>(total));
  }
  auto& slot = chunks_[static_cast<size_t>(index)];
  // A repeated index keeps its first data, so got_ counts distinct slots and an empty chunk still
  // fills one.
  if (!slot) {
    if (bytes_ + data.size() > kMaxMessageBytes) {
      clear();
      return std::nullopt;
    }
    slot = std::string(data);
    got_++;
    bytes_ += data.size();
  }
  if (got_ != chunks_.size()) return std::nullopt;
  std::string whole;
  whole.reserve(bytes_);
  for (const auto& c : chunks_)
    whole += *c;
  clear();
  return whole;
}

}  // namespace ov
