#include "session/dchan.h"

namespace ov {

void Dchan::attach(std::shared_ptr<MessageSink> sink) {
  std::lock_guard lock(mu_);
  rw_ = std::move(sink);
}

void Dchan::detach() {
  std::lock_guard lock(mu_);
  rw_.reset();
}

bool Dchan::isOpen() const {
  std::lock_guard lock(mu_);
  return rw_ != nullptr;
}

Error Dchan::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!rw_) return Error("data channel not open");
  return rw_->sendMessage(bytes);
}

Error Dchan::sendBatch(std::span<const std::string_view> messages) {
  std::lock_guard lock(mu_);
  if (!rw_) return Error("data channel not open");
  return rw_->sendBatch(messages);
}

size_t Dchan::buffered() const {
  // This copy keeps the sink alive if detach runs before bufferedAmount is asked outside the lock.
  std::shared_ptr<MessageSink> sink;
  {
    std::lock_guard lock(mu_);
    sink = rw_;
  }
  return sink ? sink->bufferedAmount() : 0;
}

}  // namespace ov
