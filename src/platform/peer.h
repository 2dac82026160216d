#pragma once
// The WebRTC engine as the session sees it: a peer connection that makes the offer, reliable
// data channels that carry whole messages, ICE candidates and connection states. The real
// engine lives in platform/webrtc/; platform/fake/ holds an in-memory one for tests.
//
// Every callback of this interface runs on a thread of the engine adapter's own (never on one
// of the engine's internal threads), one callback at a time per peer connection, in the order
// the events happened; a callback may block and may call back into the peer connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov {

struct IceServer {
  std::string url;  // "stun:…", "turn:…" or "turns:…"
  std::string username;
  std::string credential;  // a password credential
};

enum class IcePolicy { kAll, kRelay };

struct PeerConfig {
  std::vector<IceServer> iceServers;
  IcePolicy policy = IcePolicy::kAll;
  // The receive buffer of the data-channel association (SCTP).
  size_t sctpReceiveBuffer = 8u << 20;
};

// One ICE candidate as signalling carries it.
struct IceCandidate {
  std::string candidate;  // the candidate line, without "a="
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peerStateName(PeerState state);

// A data channel after it has opened and been detached: whole messages in and out, read
// directly rather than through callbacks.
class DataStream {
 public:
  virtual ~DataStream() = default;
  // Waits for the next whole message (text or binary alike) and copies it into `buffer`; its
  // length. Errors: the channel closed ("data channel closed"), or the message is longer than
  // the buffer ("message too long"; the message is consumed).
  virtual Result<size_t> read(std::span<char> buffer) = 0;
  // Waits for the next whole message and hands it over as it was received, without copying it
  // again. Errors as read's, with `limit` as the buffer's size.
  virtual Result<std::string> readMessage(size_t limit) = 0;
  // Queues one whole binary message.
  virtual Error write(std::string_view bytes) = 0;
  // Queues whole binary messages, in order and after every earlier write, in one step: the
  // messages are copied and handed to the engine's thread together, and the call returns
  // without waiting for it. If the engine refuses one, the rest of the batch is dropped and
  // every later write fails with "data channel send failed". Errors now: the channel closed, or
  // an earlier refusal.
  virtual Error writeBatch(std::span<const std::string_view> messages) = 0;
  // Bytes queued for sending and not yet handed to the network, batches the engine has not
  // taken yet included. Kept up to date from the engine's notifications: asking costs no wait.
  virtual size_t bufferedAmount() const = 0;
  // Closes the channel for both sides (the close callback follows); reads then fail with "data
  // channel closed". Idempotent.
  virtual void close() = 0;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  // Called once when the channel opens. Set it before the offer is made.
  virtual void onOpen(std::function<void()> fn) = 0;
  // Called once when the channel closes (after it was open).
  virtual void onClose(std::function<void()> fn) = 0;
  // The channel's raw message stream; only once it is open. Messages that arrived before the
  // call are kept for the stream, in order. The messages received and not yet read are bounded
  // (the adapter's inbox limit); past it the channel is closed rather than left to grow.
  virtual Result<std::shared_ptr<DataStream>> detach() = 0;
};

// The media section the host offers: one send-only H.264 video track that never carries a
// frame (the screen travels on a data channel).
struct VideoTrackParams {
  std::string trackId = "video";
  std::string streamId = "screen";
  int payloadType = 100;
  std::string formatParameters =
      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e033";
};

enum class SdpType { kOffer, kAnswer };

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Adds the send-only H.264 video section.
  virtual Error addVideoTrack(const VideoTrackParams& params) = 0;
  // A reliable, ordered, in-band negotiated channel; channels are offered in creation order.
  virtual Result<std::shared_ptr<DataChannel>> createDataChannel(std::string_view label) = 0;

  // Set before the offer is made. The end of gathering is not reported.
  virtual void onLocalCandidate(std::function<void(const IceCandidate&)> fn) = 0;
  virtual void onStateChange(std::function<void(PeerState)> fn) = 0;

  // The offer's SDP text (not yet applied).
  virtual Result<std::string> createOffer() = 0;
  virtual Error setLocalDescription(SdpType type, std::string_view sdp) = 0;
  // The local description's SDP text as the engine holds it; empty before one is set.
  virtual std::string localDescription() const = 0;
  virtual Error setRemoteDescription(SdpType type, std::string_view sdp) = 0;
  virtual Error addRemoteCandidate(const IceCandidate& candidate) = 0;

  // Closes the connection and its channels: streams return "data channel closed", the state
  // goes to "closed". Idempotent; blocks until the engine has closed.
  virtual void close() = 0;
};

class PeerFactory {
 public:
  virtual ~PeerFactory() = default;
  virtual Result<std::shared_ptr<PeerConnection>> create(const PeerConfig& config) = 0;
};

inline std::string_view peerStateName(PeerState state) {
  switch (state) {
    case PeerState::kNew:
      return "new";
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kConnected:
      return "connected";
    case PeerState::kDisconnected:
      return "disconnected";
    case PeerState::kFailed:
      return "failed";
    case PeerState::kClosed:
      return "closed";
  }
  return "unknown";
}

}  // namespace ov
