#include "platform/fake/fake_peer.h"

#include <algorithm>
#include <cstring>

namespace ov::fake {

// ---- FakeDataStream ----

Result<size_t> FakeDataStream::read(std::span<char> buffer) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || !inbox_.empty(); });
  // The wait is over, so an empty inbox means the stream has ended; messages queued before end()
  // are still handed out first.
  if (inbox_.empty()) return Error("data channel closed");
  std::string msg = std::move(inbox_.front());
  inbox_.pop_front();
  if (msg.size() > buffer.size()) return Error("message too long");
  std::memcpy(buffer.data(), msg.data(), msg.size());
  return msg.size();
}

Result<std::string> FakeDataStream::readMessage(size_t limit) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || !inbox_.empty(); });
  if (inbox_.empty()) {
    return Error(overflowed_ ? "data channel closed: too much unread" : "data channel closed");
  }
  std::string msg = std::move(inbox_.front());
  inbox_.pop_front();
  if (msg.size() > limit) return Error("message too long");
  return msg;
}

Error FakeDataStream::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (ended_) return Error("data channel closed");
  if (failWrites_) return Error("send failed");
  written_.emplace_back(bytes);
  // Readers and waitWritten share this condition variable, so a single notification could wake a
  // reader whose condition is still false and leave the right waiter asleep.
  cv_.notify_all();
  return {};
}

Error FakeDataStream::writeBatch(std::span<const std::string_view> messages) {
  std::lock_guard lock(mu_);
  if (ended_) return Error("data channel closed");
  if (failWrites_) return Error("send failed");
  for (std::string_view m : messages)
    written_.emplace_back(m);
  batches_.push_back(messages.size());
  cv_.notify_all();
  return {};
}

std::vector<size_t> FakeDataStream::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

size_t FakeDataStream::bufferedAmount() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

// Unlike end(), this drops unread messages and makes deliver() ignore later ones, so a blocked
// reader gets the error.
void FakeDataStream::close() {
  std::lock_guard lock(mu_);
  ended_ = true;
  closedByHost_ = true;
  inbox_.clear();
  cv_.notify_all();
}

bool FakeDataStream::closedByHost() const {
  std::lock_guard lock(mu_);
  return closedByHost_;
}

size_t FakeDataStream::unread() const {
  std::lock_guard lock(mu_);
  return inbox_.size();
}

void FakeDataStream::deliver(std::string message) {
  std::lock_guard lock(mu_);
  // A channel the host closed receives nothing more, as a closed data channel would.
  if (closedByHost_) return;
  inbox_.push_back(std::move(message));
  cv_.notify_all();
}

void FakeDataStream::overflow() {
  std::lock_guard lock(mu_);
  overflowed_ = true;
  ended_ = true;
  inbox_.clear();
  cv_.notify_all();
}

void FakeDataStream::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::vector<std::string> FakeDataStream::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

bool FakeDataStream::waitWritten(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return written_.size() >= count; });
}

void FakeDataStream::setBuffered(size_t amount) {
  std::lock_guard lock(mu_);
  buffered_ = amount;
}

void FakeDataStream::failWrites(bool fail) {
  std::lock_guard lock(mu_);
  failWrites_ = fail;
}

// ---- FakeDataChannel ----

void FakeDataChannel::onOpen(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onOpen_ = std::move(fn);
}

void FakeDataChannel::onClose(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(fn);
}

// Needs the channel to be open. Repeated calls hand out the same stream, so their holders share
// one inbox.
Result<std::shared_ptr<DataStream>> FakeDataChannel::detach() {
  std::lock_guard lock(mu_);
  if (!open_) return Error("data channel not open");
  if (failDetach_) return Error("detach refused");
  detached_ = true;
  return std::shared_ptr<DataStream>(stream_);
}

void FakeDataChannel::open() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Set before the callback runs, so that the callback can call detach() and find the channel
    // open; detach() also needs mu_ to be free by then.
    open_ = true;
    fn = onOpen_;
  }
  if (fn) fn();
}

void FakeDataChannel::close() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // Read before open_ is cleared: onClose runs only for a channel that was open, so closing
    // twice calls it once.
    if (open_) fn = onClose_;
    open_ = false;
  }
  stream_->end();
  if (fn) fn();
}

void FakeDataChannel::failDetach(bool fail) {
  std::lock_guard lock(mu_);
  failDetach_ = fail;
}

std::function<void()> FakeDataChannel::openCallback() const {
  std::lock_guard lock(mu_);
  return onOpen_;
}

std::function<void()> FakeDataChannel::closeCallback() const {
  std::lock_guard lock(mu_);
  return onClose_;
}

bool FakeDataChannel::detached() const {
  std::lock_guard lock(mu_);
  return detached_;
}

// ---- FakePeerConnection ----

Error FakePeerConnection::addVideoTrack(const VideoTrackParams& params) {
  // A set error is returned before anything is stored, as with the other fail fields below. They
  // are read without mu_, so set them before other threads use the connection.
  if (failTrack) return failTrack;
  std::lock_guard lock(mu_);
  track_ = params;
  return {};
}

Result<std::shared_ptr<DataChannel>> FakePeerConnection::createDataChannel(std::string_view label) {
  if (failChannel) return failChannel;
  auto ch = std::make_shared<FakeDataChannel>(std::string(label));
  std::lock_guard lock(mu_);
  // Kept so that channel() can find it by label and close() can end its stream.
  channels_.push_back(ch);
  return std::shared_ptr<DataChannel>(ch);
}

void FakePeerConnection::onLocalCandidate(std::function<void(const IceCandidate&)> fn) {
  std::lock_guard lock(mu_);
  onCandidate_ = std::move(fn);
}

void FakePeerConnection::onStateChange(std::function<void(PeerState)> fn) {
  std::lock_guard lock(mu_);
  onState_ = std::move(fn);
}

Result<std::string> FakePeerConnection::createOffer() {
  if (failOffer) return failOffer;
  return offerSdp;
}

Error FakePeerConnection::setLocalDescription(SdpType, std::string_view sdp) {
  if (failLocal) return failLocal;
  std::lock_guard lock(mu_);
  local_ = std::string(sdp);
  return {};
}

std::string FakePeerConnection::localDescription() const {
  std::lock_guard lock(mu_);
  return local_;
}

Error FakePeerConnection::setRemoteDescription(SdpType, std::string_view sdp) {
  if (failRemote) return failRemote;
  std::lock_guard lock(mu_);
  remote_ = std::string(sdp);
  return {};
}

Error FakePeerConnection::addRemoteCandidate(const IceCandidate& candidate) {
  // The check runs without mu_, so it may query this connection. A refused candidate is not stored
  // and wakes no waiter.
  if (candidateCheck) {
    if (Error e = candidateCheck(candidate)) return e;
  }
  std::lock_guard lock(mu_);
  remoteCandidates_.push_back(candidate);
  cv_.notify_all();
  return {};
}

// Ends each channel's stream directly, so blocked readers stop but the channels' onClose callbacks
// do not run. Repeated calls are all counted. The list is copied so that no stream is locked while
// mu_ is held.
void FakePeerConnection::close() {
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    ++closes_;
    channels = channels_;
    cv_.notify_all();
  }
  for (auto& ch : channels)
    ch->stream()->end();
}

std::optional<VideoTrackParams> FakePeerConnection::videoTrack() const {
  std::lock_guard lock(mu_);
  return track_;
}

std::vector<std::string> FakePeerConnection::channelLabels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& ch : channels_)
    out.push_back(ch->label());
  return out;
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::channel(std::string_view label) const {
  std::lock_guard lock(mu_);
  for (const auto& ch : channels_) {
    // With duplicate labels, the channel created first wins.
    if (ch->label() == label) return ch;
  }
  return nullptr;
}

void FakePeerConnection::gather(const IceCandidate& candidate) {
  std::function<void(const IceCandidate&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onCandidate_;
  }
  if (fn) fn(candidate);
}

// Only runs the callback and stores the state nowhere, so a change made before onStateChange
// registers a function is lost.
void FakePeerConnection::changeState(PeerState state) {
  std::function<void(PeerState)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onState_;
  }
  if (fn) fn(state);
}

std::optional<std::string> FakePeerConnection::remoteDescription() const {
  std::lock_guard lock(mu_);
  return remote_;
}

std::vector<IceCandidate> FakePeerConnection::remoteCandidates() const {
  std::lock_guard lock(mu_);
  return remoteCandidates_;
}

// True at once if enough candidates were accepted before the call, false if the limit passes
// first.
bool FakePeerConnection::waitRemoteCandidates(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return remoteCandidates_.size() >= count; });
}

std::function<void(const IceCandidate&)> FakePeerConnection::candidateCallback() const {
  std::lock_guard lock(mu_);
  return onCandidate_;
}

std::function<void(PeerState)> FakePeerConnection::stateCallback() const {
  std::lock_guard lock(mu_);
  return onState_;
}

int FakePeerConnection::closeCount() const {
  std::lock_guard lock(mu_);
  return closes_;
}

bool FakePeerConnection::waitClosed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closes_ > 0; });
}

// ---- FakePeerFactory ----

Result<std::shared_ptr<PeerConnection>> FakePeerFactory::create(const PeerConfig& config) {
  if (failCreate) return failCreate;
  auto pc = std::make_shared<FakePeerConnection>(config);
  // Runs before the connection is published in last_, so a thread in waitCreated gets it with the
  // test's settings already made.
  if (prepare) prepare(*pc);
  {
    std::lock_guard lock(mu_);
    last_ = pc;
    cv_.notify_all();
  }
  return std::shared_ptr<PeerConnection>(pc);
}

std::shared_ptr<FakePeerConnection> FakePeerFactory::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::shared_ptr<FakePeerConnection> FakePeerFactory::waitCreated(
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Returns at once if a connection was created earlier. The result of the wait is not needed:
  // after a timeout last_ is still null, and the caller gets that null.
  cv_.wait_for(lock, limit, [&] { return last_ != nullptr; });
  return last_;
}

}  // namespace ov::fake
