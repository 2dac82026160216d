#pragma once
// An in-memory WebRTC engine for unit tests: it records what the code under test asked of it
// and lets the test play the engine's part (gathered candidates, state changes, channels that
// open, messages from the viewer). Callbacks run on the thread of the test call that causes
// them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peer.h"

namespace ov::fake {

class FakeDataStream final : public DataStream {
 public:
  Result<size_t> read(std::span<char> buffer) override;
  Result<std::string> readMessage(size_t limit) override;
  Error write(std::string_view bytes) override;
  // Records the messages as one write each would, and counts the batch.
  Error writeBatch(std::span<const std::string_view> messages) override;
  size_t bufferedAmount() const override;
  // Ends the stream and notes it; the channel's close callback is the test's to make.
  void close() override;

  // The viewer's side.
  void deliver(std::string message);
  void end();  // the channel closed: reads fail once the queue is empty
  // The inbox filled up, as the engine adapter's does: what was unread is dropped and reads
  // fail with "data channel closed: too much unread".
  void overflow();
  std::vector<std::string> written() const;
  // How many batches were written, and the number of messages in each, in order.
  std::vector<size_t> batches() const;
  // Waits until at least `count` messages were written; false after `limit`.
  bool waitWritten(size_t count, std::chrono::milliseconds limit) const;
  void setBuffered(size_t amount);
  void failWrites(bool fail);
  // Whether the host closed the stream, and how many delivered messages it has not read.
  bool closedByHost() const;
  size_t unread() const;

 private:
  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<std::string> written_;
  std::vector<size_t> batches_;
  bool ended_ = false;
  bool closedByHost_ = false;
  bool overflowed_ = false;
  bool failWrites_ = false;
  size_t buffered_ = 0;
};

class FakeDataChannel final : public DataChannel {
 public:
  explicit FakeDataChannel(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void onOpen(std::function<void()> fn) override;
  void onClose(std::function<void()> fn) override;
  Result<std::shared_ptr<DataStream>> detach() override;

  // The test's side.
  void open();   // marks the channel open and calls the open callback
  void close();  // ends the stream and calls the close callback
  void failDetach(bool fail);
  const std::shared_ptr<FakeDataStream>& stream() const { return stream_; }
  bool detached() const;
  // The callbacks as set now (empty once unset): an engine event taken before they were unset
  // still holds them.
  std::function<void()> openCallback() const;
  std::function<void()> closeCallback() const;

 private:
  const std::string label_;
  const std::shared_ptr<FakeDataStream> stream_ = std::make_shared<FakeDataStream>();
  mutable std::mutex mu_;  // guards the fields below
  std::function<void()> onOpen_, onClose_;
  bool open_ = false, failDetach_ = false, detached_ = false;
};

class FakePeerConnection final : public PeerConnection {
 public:
  explicit FakePeerConnection(PeerConfig config) : config_(std::move(config)) {}

  Error addVideoTrack(const VideoTrackParams& params) override;
  Result<std::shared_ptr<DataChannel>> createDataChannel(std::string_view label) override;
  void onLocalCandidate(std::function<void(const IceCandidate&)> fn) override;
  void onStateChange(std::function<void(PeerState)> fn) override;
  Result<std::string> createOffer() override;
  Error setLocalDescription(SdpType type, std::string_view sdp) override;
  std::string localDescription() const override;
  Error setRemoteDescription(SdpType type, std::string_view sdp) override;
  Error addRemoteCandidate(const IceCandidate& candidate) override;
  void close() override;

  // The test's side.
  const PeerConfig& config() const { return config_; }
  std::optional<VideoTrackParams> videoTrack() const;
  std::vector<std::string> channelLabels() const;
  std::shared_ptr<FakeDataChannel> channel(std::string_view label) const;
  void gather(const IceCandidate& candidate);  // calls the local-candidate callback
  void changeState(PeerState state);           // calls the state callback
  std::optional<std::string> remoteDescription() const;
  std::vector<IceCandidate> remoteCandidates() const;
  bool waitRemoteCandidates(size_t count, std::chrono::milliseconds limit) const;
  int closeCount() const;
  // The callbacks as set now (empty once unset).
  std::function<void(const IceCandidate&)> candidateCallback() const;
  std::function<void(PeerState)> stateCallback() const;
  bool waitClosed(std::chrono::milliseconds limit) const;

  // Failure injection and canned texts.
  std::string offerSdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=mid:1\r\na=sctp-port:5000\r\n";
  Error failTrack, failChannel, failOffer, failLocal, failRemote;
  std::function<Error(const IceCandidate&)> candidateCheck;

 private:
  const PeerConfig config_;
  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable cv_;
  std::optional<VideoTrackParams> track_;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
  std::function<void(const IceCandidate&)> onCandidate_;
  std::function<void(PeerState)> onState_;
  std::string local_;
  std::optional<std::string> remote_;
  std::vector<IceCandidate> remoteCandidates_;
  int closes_ = 0;
};

class FakePeerFactory final : public PeerFactory {
 public:
  Result<std::shared_ptr<PeerConnection>> create(const PeerConfig& config) override;

  // Called on each new connection before it is handed out (to set failures or texts).
  std::function<void(FakePeerConnection&)> prepare;
  Error failCreate;
  std::shared_ptr<FakePeerConnection> last() const;
  // Waits until a connection has been created; null after `limit`.
  std::shared_ptr<FakePeerConnection> waitCreated(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;  // guards last_
  mutable std::condition_variable cv_;
  std::shared_ptr<FakePeerConnection> last_;
};

}  // namespace ov::fake
