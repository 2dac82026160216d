#pragma once
// One data channel as the session holds it: every write is one whole message, taken under the
// channel's lock; before the channel has opened a send fails with "data channel not open".

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ov {

// The sending side of an open channel, as the WebRTC engine gives it.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Queues one whole binary message.
  virtual Error sendMessage(std::string_view bytes) = 0;
  // Queues whole binary messages in order, as one sendMessage each would; stops at the first
  // error. Sinks that can hand them over in one step do so.
  virtual Error sendBatch(std::span<const std::string_view> messages) {
    for (std::string_view m : messages)
      if (Error e = sendMessage(m)) return e;
    return {};
  }
  // Bytes accepted for sending and not yet handed to the network.
  virtual size_t bufferedAmount() const = 0;
};

// The mark both throttled senders use: 1 MiB.
inline constexpr size_t kBufferedHighMark = 1u << 20;

class Dchan {
 public:
  explicit Dchan(std::string label) : label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  // The channel opened: from now on sends go to `sink`.
  void attach(std::shared_ptr<MessageSink> sink);
  // The channel closed or the session ends: sends fail again.
  void detach();
  bool isOpen() const;

  Error send(std::string_view bytes);
  // Messages in order, after every earlier send, in one step where the channel can.
  Error sendBatch(std::span<const std::string_view> messages);
  size_t buffered() const;

 private:
  const std::string label_;
  mutable std::mutex mu_;  // serialises writes; guards rw_
  std::shared_ptr<MessageSink> rw_;
};

}  // namespace ov
