#pragma once
// One remote-support session: the host's peer connection to one technician's viewer, its four
// data channels and the services behind them. The host always offers; signalling goes through
// the owner's hub (Signaler); the session reaches back to its owner only through SessionOwner.
//
// Life: NewSession (nothing runs) → Start / startWebRTC (offer relayed, candidates flow, the
// authorization watcher runs) → HandleAnswer / HandleRemoteIce → channels open one by one →
// the owner is told through sessionEnded → the owner calls Close.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "platform/peer.h"
#include "session/dchan.h"
#include "session/protocol.h"
#include "session/services.h"
#include "signalling/hub.h"

namespace ov {

class Session;

// Implemented by the controllers that create sessions (attended and unattended mode). The
// session holds its owner weakly and calls it only until Close returns.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // Whether this session is still the owner's current, permitted session.
  virtual bool sessionAdmitted(const Session& session) = 0;
  // The session has ended or must end; `reason` is a sentence for the user (may be empty).
  // Always called on a task of its own; the owner closes the session.
  virtual void sessionEnded(Session& session, const std::string& reason) = 0;
  // A short notice for the user's window.
  virtual void sessionNotice(const std::string& text) = 0;
};

// One ICE server as the server hands it out (hub "VelloqTurnConfig" or REST).
struct TurnIceServer {
  std::string urls;  // one URL
  std::string username;
  std::string credential;
};
Error fromJson(const json::Object& obj, TurnIceServer& out);

struct TurnConfigResponse {
  std::vector<TurnIceServer> iceServers;
  std::string iceTransportPolicy;  // "relay" in any letter case: relayed candidates only
};
Error fromJson(const json::Object& obj, TurnConfigResponse& out);

// The peer-connection settings for a server's ICE list and transport policy.
PeerConfig peerConfigFor(const std::vector<TurnIceServer>& servers, std::string_view policy);

// Adds "a=max-message-size:262144" after every "a=sctp-port:" line unless the text already
// advertises a size anywhere. Lines keep their own line ends.
std::string advertiseMaxMessageSize(std::string_view sdp);

// The host configuration payload (type 28): attended sessions carry their permissions,
// unattended ones null.
std::string hostConfigMessage(bool attended, bool allowClip, bool allowFiles);

// Input events from the viewer (types 8 to 11 and 48 on "input"), decoded as envelopes; runs on
// the "input" reader thread.
using InputHandler = std::function<void(const Envelope& envelope)>;

struct SessionOptions {
  PeerFactory* peers = nullptr;  // required; outlives the session
  // Makes the screen service; empty while none is wired (then frame acknowledgements,
  // display selection and repair requests are ignored).
  std::function<std::unique_ptr<ScreenService>(const SessionLink& link)> screen;
  // Makes the clipboard service with the session's two permissions; empty while none is wired
  // (then clipboard messages are dropped and the host configuration says so).
  std::function<std::unique_ptr<ClipboardService>(const SessionLink& link, bool allowClip,
                                                  bool allowFiles)>
      clipboard;
  InputHandler input;  // empty: input events are ignored
  // Makes the file-transfer service; empty while none is wired (then "files" messages are
  // dropped and the host configuration announces no file access).
  std::function<std::shared_ptr<FilesService>(const SessionLink& link)> files;
  // Close calls it first: lets go of every key and button held on the technician's behalf and
  // refuses any input after it, so that nothing is injected once Close has returned.
  std::function<void()> releaseInput;
  Duration authorizationTick = std::chrono::milliseconds(250);
  // The viewer's answer must come this long after the offer was relayed, and the connection
  // must reach "connected" this long after the answer; otherwise the session ends as on
  // "failed".
  Duration answerLimit = std::chrono::seconds(60);
  Duration connectLimit = std::chrono::seconds(60);
  Duration hubCallLimit = std::chrono::seconds(10);
  Duration closeCallLimit = std::chrono::seconds(3);
  size_t readBufferBytes = 4u << 20;  // the largest message a reader accepts
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The attended start: accept the technician, fetch the ICE servers, start WebRTC.
  Error Start();
  // Builds the peer connection, relays the offer and starts the authorization watcher. On an
  // error what was built stays for Close to tear down.
  Error startWebRTC(const std::vector<TurnIceServer>& iceServers,
                    std::string_view iceTransportPolicy);
  // The viewer's answer (hub "ReceiveSdp" of kind "answer").
  void HandleAnswer(std::string_view sdp);
  // One remote candidate (hub "ReceiveIce").
  void HandleRemoteIce(std::string_view candidate, std::string_view sdpMid,
                       std::int64_t sdpMLineIndex);
  // Not closed, still the owner's session, and within its lease when it has one.
  bool admitted() const;
  void sendHostConfig();
  // Ends the session, from any thread; returns after "CloseSession". It is a barrier: once it
  // has returned (to any caller), no owner callback runs and no input is injected. A second
  // caller waits for the first to finish, unless it calls from inside an owner callback.
  void Close();

  // The unattended owner clears this right after creation.
  void setAttended(bool attended) { attended_.store(attended); }
  bool attended() const { return attended_.load(); }
  // An authorization lease limits the session (unattended); the end as Unix nanoseconds.
  void setLeased(bool leased) { leased_.store(leased); }
  void setLeaseUntil(std::int64_t unixNanos) { leaseUntil_.store(unixNanos); }
  std::int64_t leaseUntil() const { return leaseUntil_.load(); }

  std::int64_t gen() const { return gen_; }
  const std::string& technician() const { return technician_; }
  bool allowFiles() const { return allowFiles_; }
  bool allowClip() const { return allowClip_; }
  bool closed() const { return closed_.load() != 0; }
  // Raised by Close; every watcher of the session ends on it.
  const Signal& done() const { return done_; }
  Signaler& hub() const { return *hub_; }
  // The channels, in creation order: input, clipboard, files, ack.
  Dchan& channel(ChannelKind kind) { return *chans_[static_cast<int>(kind)]; }
  // What services are handed.
  SessionLink link();

 private:
  friend std::shared_ptr<Session> NewSession(std::weak_ptr<SessionOwner> owner,
                                             std::shared_ptr<Signaler> hub, std::int64_t gen,
                                             std::string technician, bool allowFiles,
                                             bool allowClip, SessionOptions options);
  Session(std::weak_ptr<SessionOwner> owner, std::shared_ptr<Signaler> hub, std::int64_t gen,
          std::string technician, bool allowFiles, bool allowClip, SessionOptions options);

  // Runs `fn` with the owner unless Close has shut the owner out or the owner is gone; false
  // then. Close waits for calls in flight on other threads.
  template <class Fn>
  bool callOwner(Fn&& fn) const;

  void channelOpened(ChannelKind kind, const std::shared_ptr<DataChannel>& dc);
  void channelClosed(ChannelKind kind);
  void readLoop(ChannelKind kind, std::shared_ptr<DataStream> stream);
  void dispatch(ChannelKind kind, std::string message);
  void handleInput(const std::string& message);
  void handleAck(const std::string& message);
  void localCandidate(const IceCandidate& candidate);
  void stateChanged(PeerState state);
  void relayIce(const IceCandidate& candidate);
  void addRemote(const IceCandidate& candidate);
  void endSession(std::string reason);
  void watchAuthorization();
  // The reason to end when the viewer is overdue with its answer or the connection; empty
  // while neither is.
  std::string overdue() const;
  std::shared_ptr<PeerConnection> peer() const;

  const std::weak_ptr<SessionOwner> owner_;
  const std::shared_ptr<Signaler> hub_;
  const std::int64_t gen_;
  const std::string technician_;
  const bool allowFiles_;
  const bool allowClip_;
  const SessionOptions options_;
  std::atomic<bool> attended_{true};
  std::atomic<bool> leased_{false};
  std::atomic<std::int64_t> leaseUntil_{0};
  std::atomic<int> closed_{0};
  Signal done_;
  Signal closeDone_;  // raised when the first Close has finished

  mutable CallGate ownerGate_;  // every call to the owner passes it; Close shuts it

  std::unique_ptr<Dchan> chans_[4];
  std::unique_ptr<ScreenService> screen_;        // may be null; set at creation
  std::shared_ptr<FilesService> files_;          // may be null; set at creation; tasks may share it
  std::unique_ptr<ClipboardService> clipboard_;  // may be null; set at creation

  mutable std::mutex pcMu_;  // guards pc_ and dcs_
  std::shared_ptr<PeerConnection> pc_;
  std::vector<std::shared_ptr<DataChannel>> dcs_;

  mutable std::mutex mu_;  // guards every field below
  bool remoteSet_ = false;
  std::vector<IceCandidate> pendingIce_;
  bool offerSent_ = false;
  std::vector<IceCandidate> localIce_;
  Clock::time_point offerAt_{};   // when the offer was relayed
  Clock::time_point answerAt_{};  // when the answer was applied
  bool connected_ = false;        // the connection reached "connected" once
  int channelsClosed_ = 0;        // channels that opened and then closed
};

// Creates a session with no network activity; `attended` starts true. The owner is held
// weakly: a session whose owner is gone calls nobody.
std::shared_ptr<Session> NewSession(std::weak_ptr<SessionOwner> owner,
                                    std::shared_ptr<Signaler> hub, std::int64_t gen,
                                    std::string technician, bool allowFiles, bool allowClip,
                                    SessionOptions options);

}  // namespace ov
