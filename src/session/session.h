#pragma once
// One remote-support session: the host's peer connection to one technician's viewer, its four
// data channels and the services behind them. The host always offers; signalling goes through
// the controller's hub (Signaler); the session reaches back to its controller only through
// SessionOwner (session/seam.h). What a session has is all here: its controller, its hub, its
// gate (unattended), its services bundle and its connection.
//
// Life: NewSession (nothing runs) → Start (the gate's checks when there is one, the offer
// relayed, candidates flow, the authorization watcher runs) → HandleAnswer / HandleRemoteIce →
// channels open one by one → the owner is told through sessionEnded → the owner calls Close.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "platform/peer.h"
#include "session/dchan.h"
#include "session/history.h"
#include "session/protocol.h"
#include "session/seam.h"
#include "session/services.h"
#include "signalling/hub.h"

namespace ov {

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

// Remote candidates held until the viewer's answer is applied: a viewer that sends more
// loses the extra ones (a log line says how many) rather than the host growing without bound.
inline constexpr size_t kMaxPendingRemoteIce = 128;
inline constexpr size_t kMaxPendingIceBytes = 256u << 10;

struct SessionOptions {
  PeerFactory* peers = nullptr;  // required; outlives the session
  // Makes the session's services from its link (permissions included); empty: none. Without a
  // screen, frame acknowledgements, display choice and repair requests are ignored; without
  // input, input events; without clipboard or files, their messages, and the host
  // configuration says so. Close releases input once no channel handler runs any more and
  // before it stops the rest, so that nothing is injected once Close has returned. A handler
  // must not wait for something only a service's stop would end: Close waits for it.
  std::function<SessionServices(const SessionLink& link)> services;
  // The desktop's consent step, run once the session may show the screen (attended: in Start;
  // with a gate: once the gate let it through) and before the services are made, for they ask
  // the desktop for its displays. The desktop may ask the person at the screen and wait for the
  // answer; an error fails the start. The session fills the request's `lost` (ends the session
  // when the desktop takes its grant back), `asking` (the window tells the person about the
  // desktop's question) and `cancel` (stopped by Close, which does not wait for the answer).
  // Empty: the desktop grants everything at once.
  std::function<Result<DesktopGrant>(DesktopRequest request)> openDesktop;
  // Closes what openDesktop opened; Close runs it after the services have stopped.
  std::function<void(const DesktopGrant& grant)> closeDesktop;
  Duration authorizationTick = std::chrono::milliseconds(250);
  // The viewer's answer must come this long after the offer was relayed, and the connection
  // must reach "connected" this long after the answer; otherwise the session ends as on
  // "failed".
  Duration answerLimit = std::chrono::seconds(60);
  Duration connectLimit = std::chrono::seconds(60);
  Duration hubCallLimit = std::chrono::seconds(10);
  Duration closeCallLimit = std::chrono::seconds(3);
  size_t readBufferBytes = 4u << 20;  // the largest message a reader accepts
  // Where the session's record goes when it ends; none: no record is kept.
  std::shared_ptr<const history::HistoryFile> history;
};

class Session final : public RemoteSession, public std::enable_shared_from_this<Session> {
 public:
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- RemoteSession ---
  std::int64_t generation() const override { return gen_; }
  const std::string& technician() const override { return technician_; }
  // Attended: accept the technician, fetch the ICE servers, start WebRTC. With a gate: the
  // gate opens first and hands over the relay credentials.
  Error Start() override;
  void HandleAnswer(std::string sdp) override;
  void HandleRemoteIce(std::string candidate, std::string sdpMid, int sdpMLineIndex) override;
  void HandleAuthResponse(std::string response) override;
  // Ends the session, from any thread; returns after "CloseSession". It is a barrier: once it
  // has returned (to any caller), no owner callback, channel handler or engine callback runs,
  // nothing is sent or relayed and no input is injected; a handler already running when it
  // starts has finished. A second caller waits for the first to finish, unless it calls from
  // inside an owner callback.
  void Close() override;
  bool sharesClipboard() const override;
  void noteEnding(std::string_view reason) override { activity_->noteEnding(reason); }

  // Opens the desktop and makes the services, then builds the peer connection, relays the
  // offer and starts the authorization watcher. On an error what was built stays for Close to
  // tear down.
  Error startWebRTC(const std::vector<TurnIceServer>& iceServers,
                    std::string_view iceTransportPolicy);
  // Not closed, still the owner's session, and let through by its gate when it has one.
  bool admitted() const;
  void sendHostConfig();

  // Attended sessions carry their permissions in the host configuration; gated ones do not.
  bool attended() const { return gate_ == nullptr; }
  std::int64_t gen() const { return gen_; }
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
  friend std::shared_ptr<Session> NewSession(NewSessionArgs args, SessionOptions options);
  Session(NewSessionArgs args, SessionOptions options);

  // Runs `fn` with the owner unless Close has shut the owner out or the owner is gone; false
  // then. Close waits for calls in flight on other threads.
  template <class Fn>
  bool callOwner(Fn&& fn) const;
  // Runs `fn` (a channel handler, an engine callback) unless the session is closed; false then.
  // Close waits for calls in flight on other threads.
  template <class Fn>
  bool runHandler(Fn&& fn);
  // Lets go of the engine's callbacks, so that it stops calling in.
  void unhookEngine();
  // The "input" channel ended by itself while the session runs.
  void inputEnded(const Error& why);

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
  // The desktop's consent step and the services made after it; an error when it failed or the
  // session closed meanwhile.
  Error openDesktopAndServices();
  void desktopLost(const std::string& why);
  void watchAuthorization();
  // The reason to end when the viewer is overdue with its answer or the connection; empty
  // while neither is.
  std::string overdue() const;
  std::shared_ptr<PeerConnection> peer() const;
  // Start without the note of a failure for the history.
  Error startOnce();
  // Takes the session's record, once, and hands it to the history file.
  void writeHistory(std::string_view fallbackReason);

  const std::weak_ptr<SessionOwner> owner_;
  const std::shared_ptr<Signaler> hub_;
  const std::int64_t gen_;
  const std::string technician_;
  const bool allowFiles_;
  const bool allowClip_;
  const std::shared_ptr<SessionGate> gate_;  // may be null (attended)
  const SessionOptions options_;
  // What moved, for the history; the services are handed it through the link.
  const std::shared_ptr<history::SessionActivity> activity_;
  std::atomic<bool> started_{false};  // Start was called: the session gets a record
  std::atomic<int> closed_{0};
  Signal done_;
  Signal closeDone_;  // raised when the first Close has finished

  mutable CallGate ownerGate_;  // every call to the owner passes it; Close shuts it
  // Every channel handler and engine callback passes it; Close shuts it before the services
  // stop, so none of them acts on a stopped service or after Close.
  CallGate handlerGate_;
  std::atomic<bool> endTold_{false};  // the owner was told of an ending (once is enough)

  std::unique_ptr<Dchan> chans_[4];
  // Set by the start, once, under setupMu_ while the session is not closed; any of them may be
  // null. Close reads it after passing setupMu_, readers after the connection exists.
  SessionServices services_;

  mutable std::mutex setupMu_;  // guards grant_ and desktopOpen_; orders the start with Close
  DesktopGrant grant_{true, true, true, 0};
  bool desktopOpen_ = false;     // openDesktop succeeded and closeDesktop has not run
  std::stop_source desktopAsk_;  // stopped by Close: an open still asking gives up

  mutable std::mutex pcMu_;  // guards pc_ and dcs_
  std::shared_ptr<PeerConnection> pc_;
  std::vector<std::shared_ptr<DataChannel>> dcs_;

  mutable std::mutex mu_;  // guards every field below
  bool remoteSet_ = false;
  std::vector<IceCandidate> pendingIce_;  // bounded: kMaxPendingRemoteIce, kMaxPendingIceBytes
  size_t pendingIceBytes_ = 0;            // the candidate lines' length in pendingIce_
  size_t pendingIceDropped_ = 0;          // remote candidates dropped over the bound
  bool offerSent_ = false;
  std::vector<IceCandidate> localIce_;
  Clock::time_point offerAt_{};   // when the offer was relayed
  Clock::time_point answerAt_{};  // when the answer was applied
  bool connected_ = false;        // the connection reached "connected" once
  int channelsClosed_ = 0;        // channels that opened and then closed
};

// Makes a session with no network activity. The owner is held weakly: a session whose owner is
// gone calls nobody.
std::shared_ptr<Session> NewSession(NewSessionArgs args, SessionOptions options);

}  // namespace ov
