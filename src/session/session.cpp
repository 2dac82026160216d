#include "session/session.h"

#include <chrono>
#include <exception>
#include <span>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/text.h"

namespace ov {

namespace {

constexpr std::string_view kEndedConnection =
    "The support connection ended. Get a new code to continue.";
constexpr std::string_view kEndedAnswer =
    "The technician's viewer could not connect. Get a new code to try again.";
constexpr std::string_view kEndedPermission =
    "Support permission ended. Get a new code to continue.";
constexpr std::string_view kEndedDesktop =
    "Screen sharing was stopped on this computer. Get a new code to continue.";
constexpr std::string_view kViewOnly = "The technician can see your screen but not control it.";
constexpr std::string_view kDesktopAsks =
    "Your desktop asks whether to share the screen. Choose Share to let the technician see it.";

// Payload records the session itself reads.
struct ScreenVideoRequest {
  bool enabled = false;
  bool repair = false;
};
Error fromJson(const json::Object& obj, ScreenVideoRequest& out) {
  if (Error e = obj.get("Enabled", out.enabled)) return e;
  return obj.get("Repair", out.repair);
}

// An Error converts to true when it holds a failure, so a payload that does not decode gives
// nothing rather than a half-filled record.
template <class T>
std::optional<T> decodePayload(const std::string& payload) {
  T out{};
  if (json::decode(payload, out)) return std::nullopt;
  return out;
}

// A detached channel seen as the sending side of a Dchan.
class StreamSink final : public MessageSink {
 public:
  explicit StreamSink(std::shared_ptr<DataStream> stream) : stream_(std::move(stream)) {}
  Error sendMessage(std::string_view bytes) override { return stream_->write(bytes); }
  Error sendBatch(std::span<const std::string_view> messages) override {
    return stream_->writeBatch(messages);
  }
  size_t bufferedAmount() const override { return stream_->bufferedAmount(); }

 private:
  const std::shared_ptr<DataStream> stream_;
};

}  // namespace

// ---- records and texts ----

Error fromJson(const json::Object& obj, TurnIceServer& out) {
  if (Error e = obj.get("urls", out.urls)) return e;
  if (Error e = obj.get("username", out.username)) return e;
  return obj.get("credential", out.credential);
}

Error fromJson(const json::Object& obj, TurnConfigResponse& out) {
  if (Error e = obj.get("iceServers", out.iceServers)) return e;
  return obj.get("iceTransportPolicy", out.iceTransportPolicy);
}

// The policy is compared without regard to letter case. Any text other than "relay", the empty one
// included, allows every kind of candidate.
PeerConfig peerConfigFor(const std::vector<TurnIceServer>& servers, std::string_view policy) {
  PeerConfig config;
  for (const auto& s : servers)
    config.iceServers.push_back({s.urls, s.username, s.credential});
  config.policy = equalFoldAscii(policy, "relay") ? IcePolicy::kRelay : IcePolicy::kAll;
  return config;
}

// Adds the size line after each "a=sctp-port:" line: "a=sctp-port:5000\r\n" is followed by
// "a=max-message-size:262144\r\n", which is 256 * 1024 bytes. A text that already states a size
// anywhere, or has no such port line, comes back unchanged.
std::string advertiseMaxMessageSize(std::string_view sdp) {
  if (sdp.find("a=max-message-size:") != std::string_view::npos) return std::string(sdp);
  std::string out;
  out.reserve(sdp.size() + 64);
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    // Moves `end` just past the line break, or to the end of the text when there is none, so `pos`
    // advances on each pass. For "v=0\r\n" at position 0 the break is at 4 and `end` becomes 5.
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view line = sdp.substr(pos, end - pos);
    out += line;
    if (line.starts_with("a=sctp-port:")) {
      // A last line without its end would otherwise run into the added one.
      if (!line.ends_with('\n')) out += line.ends_with('\r') ? "\n" : "\r\n";
      out += "a=max-message-size:262144\r\n";
    }
    pos = end;
  }
  return out;
}

std::string hostConfigMessage(bool attended, bool allowClip, bool allowFiles) {
  json::OrderedJson m;
  // 100 * 1024 * 1024 bytes.
  m["MaxFileSizeBytes"] = std::int64_t{104857600};
  m["SupportsRestart"] = false;
  if (attended) {
    json::OrderedJson p;
    p["ProtocolVersion"] = 2;
    p["Clipboard"] = allowClip;
    p["Files"] = allowFiles;
    m["Velloq"] = p;
  } else {
    m["Velloq"] = nullptr;
  }
  m["SupportsChunkCompression"] = true;
  m["SupportsH264"] = false;
  m["SupportsResumableTransfer"] = false;
  return json::dump(m);
}

// ---- services ----

namespace {

class FunctionInput final : public InputService {
 public:
  FunctionInput(std::function<void(const Envelope&)> handle, std::function<void()> release)
      : handle_(std::move(handle)), release_(std::move(release)) {}
  void Handle(const Envelope& envelope) override {
    // Calling an empty std::function throws, so a function left out has to be skipped here and in
    // Release.
    if (handle_) handle_(envelope);
  }
  void Release() override {
    if (release_) release_();
  }

 private:
  const std::function<void(const Envelope&)> handle_;
  const std::function<void()> release_;
};

}  // namespace

std::unique_ptr<InputService> inputFrom(std::function<void(const Envelope&)> handle,
                                        std::function<void()> release) {
  return std::make_unique<FunctionInput>(std::move(handle), std::move(release));
}

// ---- creation ----

Session::Session(NewSessionArgs args, SessionOptions options)
    : owner_(std::move(args.owner)),
      hub_(std::move(args.hub)),
      gen_(args.generation),
      technician_(std::move(args.technician)),
      allowFiles_(args.allowFiles),
      allowClip_(args.allowClipboard),
      gate_(std::move(args.gate)),
      options_(std::move(options)),
      activity_(std::make_shared<history::SessionActivity>(
          gate_ == nullptr, args.account.empty() ? technician_ : args.account,
          std::chrono::system_clock::now())) {
  for (int i = 0; i < 4; ++i)
    chans_[i] = std::make_unique<Dchan>(std::string(kChannelLabels[i]));
}

// The session must be held by a shared_ptr from the start: link() and the callbacks use
// weak_from_this, and the tasks use shared_from_this.
std::shared_ptr<Session> NewSession(NewSessionArgs args, SessionOptions options) {
  // The services are made by the start, once the desktop has been opened.
  return std::shared_ptr<Session>(new Session(std::move(args), std::move(options)));
}

Session::~Session() {
  // An owner that never closed the session: let go of what is held, the engine and the screen
  // loop.
  if (closed_.load() == 0) {
    done_.raise();
    if (services_.input) services_.input->Release();
    if (gate_) gate_->Stop();
    if (services_.screen) services_.screen->Stop();
    if (services_.files) services_.files->Close();
    if (services_.clipboard) services_.clipboard->Stop();
    std::shared_ptr<PeerConnection> pc;
    {
      std::lock_guard lock(pcMu_);
      pc = pc_;
    }
    if (pc) pc->close();
    writeHistory("The session ended without being closed.");
  }
  bool open;
  {
    std::lock_guard lock(setupMu_);
    open = std::exchange(desktopOpen_, false);
  }
  if (open && options_.closeDesktop) options_.closeDesktop(grant_);
}

SessionLink Session::link() {
  std::weak_ptr<Session> weak = weak_from_this();
  SessionLink l;
  l.admitted = [weak] {
    auto s = weak.lock();
    return s && s->admitted();
  };
  l.owner = weak;
  l.activity = activity_;
  l.allowFiles = allowFiles_;
  l.allowClip = allowClip_;
  {
    std::lock_guard lock(setupMu_);
    l.desktop = grant_;
  }
  l.notice = [weak](const std::string& text) {
    if (auto s = weak.lock()) {
      s->callOwner([&](SessionOwner& owner) { owner.sessionNotice(text); });
    }
  };
  l.input = chans_[0].get();
  l.clipboard = chans_[1].get();
  l.files = chans_[2].get();
  l.ack = chans_[3].get();
  return l;
}

std::shared_ptr<PeerConnection> Session::peer() const {
  std::lock_guard lock(pcMu_);
  return pc_;
}

// ---- the owner ----

template <class Fn>
bool Session::callOwner(Fn&& fn) const {
  // Stays false when the owner's handle is gone or the gate did not run the function, so callers
  // can tell "not asked" from an answer. A handle from lendOwner does not keep the controller
  // alive, so calls have to go through ownerGate_, which Close shuts.
  bool called = false;
  ownerGate_.run([&] {
    if (std::shared_ptr<SessionOwner> owner = owner_.lock()) {
      fn(*owner);
      called = true;
    }
  });
  return called;
}

template <class Fn>
bool Session::runHandler(Fn&& fn) {
  bool ran = false;
  handlerGate_.run([&] {
    if (closed_.load() != 0) return;  // Close has begun and is about to shut the gate
    fn();
    ran = true;
  });
  return ran;
}

// Asks in order: not closed, the owner agrees, the gate still holds. An owner that cannot be
// reached counts as a refusal, so an abandoned session stops acting by itself.
bool Session::admitted() const {
  if (closed_.load() != 0) return false;
  bool yes = false;
  if (!callOwner([&](SessionOwner& owner) { yes = owner.sessionAdmitted(*this); }) || !yes) {
    return false;
  }
  return !gate_ || gate_->holds();
}

// ---- start ----

Error Session::Start() {
  Error e = startOnce();
  if (e) activity_->noteEnding("The session did not start: " + shortError(e));
  return e;
}

Error Session::startOnce() {
  // A session that was never started (a technician turned away at once) leaves no record.
  started_.store(true);
  if (gate_) {
    std::weak_ptr<Session> weak = weak_from_this();
    SessionGate::Hooks hooks;
    hooks.admitted = [weak] {
      auto s = weak.lock();
      return s && s->admitted();
    };
    hooks.startWebRTC = [weak](const TurnConfigResponse& turn) {
      auto s = weak.lock();
      if (!s) return Error("session closed");
      return s->startWebRTC(turn.iceServers, turn.iceTransportPolicy);
    };
    return gate_->Open(hooks);
  }
  if (Error e = hub_->InvokeTimeout(options_.hubCallLimit, nullptr, "SendAuthResult",
                                    {technician_, true, nullptr}))
    return e;
  TurnConfigResponse turn;
  if (Error e =
          hub_->InvokeTimeout(options_.hubCallLimit, &turn, "VelloqTurnConfig", {technician_}))
    return e;
  return startWebRTC(turn.iceServers, turn.iceTransportPolicy);
}

Error Session::openDesktopAndServices() {
  if (options_.openDesktop) {
    std::weak_ptr<Session> weak = weak_from_this();
    DesktopRequest request;
    request.lost = [weak](const std::string& why) {
      if (auto s = weak.lock()) s->desktopLost(why);
    };
    // Shared with the callback rather than captured by reference, because the callback may be kept
    // longer than this function runs.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    request.asking = [weak, asked] {
      asked->store(true);
      if (auto s = weak.lock())
        s->callOwner([](SessionOwner& owner) { owner.sessionNotice(kDesktopAsks); });
    };
    request.cancel = desktopAsk_.get_token();
    // May wait for the user's answer; Close withdraws the question through desktopAsk_. Afterwards
    // the asking notice is cleared on refusal and on a full grant, but not on a picture-only
    // grant, where the view-only notice below replaces it.
    Result<DesktopGrant> grant = options_.openDesktop(std::move(request));
    // The desktop's question is answered (or withdrawn): its notice goes.
    if (asked->load() && !(grant && !grant->control()))
      callOwner([](SessionOwner& owner) { owner.sessionNotice(""); });
    if (!grant) return grant.error();
    bool closedMeanwhile;
    {
      std::lock_guard lock(setupMu_);
      // Close sets closed_ before it takes setupMu_. So either this block sees the session closed
      // and the grant is given back right here, or it records the grant in time for Close to find
      // desktopOpen_ set. The grant is neither lost nor given back twice.
      closedMeanwhile = closed_.load() != 0;
      if (!closedMeanwhile) {
        grant_ = *grant;
        desktopOpen_ = true;
      }
    }
    if (closedMeanwhile) {
      if (options_.closeDesktop) options_.closeDesktop(*grant);
      return Error("session closed");
    }
    if (!grant->control()) {
      logf("the desktop granted the picture only: the session is view-only");
      callOwner([](SessionOwner& owner) { owner.sessionNotice(kViewOnly); });
    }
  }
  if (!options_.services) return {};
  // Made outside the lock because link() takes setupMu_ itself. The lock is taken only to publish
  // the result, with the same check against Close as for the grant.
  SessionServices made = options_.services(link());
  {
    std::lock_guard lock(setupMu_);
    if (closed_.load() == 0) {
      services_ = std::move(made);
      return {};
    }
  }
  // Close ran meanwhile and did not see them: they end here, unstarted.
  if (made.input) made.input->Release();
  if (made.screen) made.screen->Stop();
  if (made.files) made.files->Close();
  if (made.clipboard) made.clipboard->Stop();
  return Error("session closed");
}

void Session::desktopLost(const std::string& why) {
  if (closed_.load() != 0) return;
  logf("the desktop stopped sharing the screen: %v", why);
  endSession(std::string(kEndedDesktop));
}

Error Session::startWebRTC(const std::vector<TurnIceServer>& iceServers,
                           std::string_view iceTransportPolicy) {
  if (options_.peers == nullptr) return Error("no WebRTC engine");
  if (Error e = openDesktopAndServices()) return e;
  auto created = options_.peers->create(peerConfigFor(iceServers, iceTransportPolicy));
  if (!created) return created.error();
  std::shared_ptr<PeerConnection> pc = *created;
  {
    std::lock_guard lock(pcMu_);
    pc_ = pc;
  }
  if (closed_.load() != 0) {  // Close ran meanwhile and did not see the connection
    pc->close();
    return Error("session closed");
  }

  if (Error e = pc->addVideoTrack(VideoTrackParams{})) return e;

  std::weak_ptr<Session> weak = weak_from_this();
  for (int i = 0; i < 4; ++i) {
    auto kind = static_cast<ChannelKind>(i);
    auto dc = pc->createDataChannel(kChannelLabels[i]);
    if (!dc) return dc.error();
    std::weak_ptr<DataChannel> weakDc = *dc;
    (*dc)->onOpen([weak, weakDc, kind] {
      auto s = weak.lock();
      auto d = weakDc.lock();
      if (s && d) s->runHandler([&] { s->channelOpened(kind, d); });
    });
    (*dc)->onClose([weak, kind] {
      if (auto s = weak.lock()) s->runHandler([&] { s->channelClosed(kind); });
    });
    std::lock_guard lock(pcMu_);
    dcs_.push_back(*dc);
  }

  pc->onLocalCandidate([weak](const IceCandidate& c) {
    if (auto s = weak.lock()) s->runHandler([&] { s->localCandidate(c); });
  });
  pc->onStateChange([weak](PeerState state) {
    if (auto s = weak.lock()) s->runHandler([&] { s->stateChanged(state); });
  });

  auto offer = pc->createOffer();
  if (!offer) return offer.error();
  if (Error e = pc->setLocalDescription(SdpType::kOffer, *offer)) return e;
  std::string sdp = advertiseMaxMessageSize(pc->localDescription());
  if (closed_.load() != 0) return Error("session closed");
  if (Error e = hub_->InvokeTimeout(options_.hubCallLimit, nullptr, "RelaySdp",
                                    {technician_, "offer", sdp}))
    return e;

  std::vector<IceCandidate> gathered;
  {
    std::lock_guard lock(mu_);
    offerSent_ = true;
    offerAt_ = Clock::now();
    gathered.swap(localIce_);
  }
  // Through the gate, as the engine's candidates: none is relayed once Close has returned.
  if (!runHandler([&] {
        for (const auto& c : gathered)
          relayIce(c);
      }))
    return Error("session closed");

  spawnDetached("authorization watcher",
                [self = shared_from_this()] { self->watchAuthorization(); });
  return {};
}

// ---- candidates and the answer ----

void Session::localCandidate(const IceCandidate& candidate) {
  {
    std::lock_guard lock(mu_);
    if (!offerSent_) {
      localIce_.push_back(candidate);
      return;
    }
  }
  relayIce(candidate);
}

void Session::relayIce(const IceCandidate& c) {
  (void)hub_->Send("RelayIce", {technician_, c.candidate, c.sdpMid.value_or(""),
                                static_cast<int>(c.sdpMLineIndex.value_or(0))});
}

void Session::HandleAnswer(std::string sdp) {
  auto pc = peer();
  if (!pc || closed_.load() != 0) return;
  if (Error e = pc->setRemoteDescription(SdpType::kAnswer, sdp)) {
    logf("set answer: %v", e);
    endSession(std::string(kEndedAnswer));
    return;
  }
  std::vector<IceCandidate> pending;
  size_t dropped;
  {
    std::lock_guard lock(mu_);
    remoteSet_ = true;
    answerAt_ = Clock::now();
    pending.swap(pendingIce_);
    pendingIceBytes_ = 0;
    dropped = pendingIceDropped_;
  }
  if (dropped > 0)
    logf("remote candidates before the answer: %d dropped", static_cast<std::int64_t>(dropped));
  for (const auto& c : pending)
    addRemote(c);
}

void Session::HandleRemoteIce(std::string candidate, std::string sdpMid, int sdpMLineIndex) {
  std::string_view line = trimSpace(candidate);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (line.empty() || closed_.load() != 0 || !peer()) return;
  IceCandidate c;
  c.candidate = std::string(line);
  c.sdpMid = std::string(sdpMid);
  c.sdpMLineIndex = static_cast<std::uint16_t>(sdpMLineIndex);
  size_t dropped = 0;  // the count of dropped ones, with this one; 0: not dropped
  {
    std::lock_guard lock(mu_);
    if (!remoteSet_) {
      if (pendingIce_.size() < kMaxPendingRemoteIce &&
          pendingIceBytes_ + c.candidate.size() <= kMaxPendingIceBytes) {
        pendingIceBytes_ += c.candidate.size();
        pendingIce_.push_back(std::move(c));
        return;
      }
      dropped = ++pendingIceDropped_;
    }
  }
  if (dropped == 1) {  // one line for the first; the answer's line gives the count
    logf("remote candidates before the answer: past %d or %d bytes, dropping the extra ones",
         static_cast<std::int64_t>(kMaxPendingRemoteIce),
         static_cast<std::int64_t>(kMaxPendingIceBytes));
  }
  if (dropped > 0) return;
  addRemote(c);
}

void Session::HandleAuthResponse(std::string response) {
  if (gate_) gate_->HandleAuthResponse(std::move(response));
}

void Session::addRemote(const IceCandidate& candidate) {
  auto pc = peer();
  if (!pc) return;
  // Logged only: one unusable candidate need not stop the connection, as another may still work.
  if (Error e = pc->addRemoteCandidate(candidate)) logf("add ice: %v", e);
}

void Session::stateChanged(PeerState state) {
  logf("peer connection: %s", peerStateName(state));
  if (state == PeerState::kConnected) {
    std::lock_guard lock(mu_);
    // Never cleared again, so overdue() stops applying the time limits after the first connection.
    connected_ = true;
  }
  if (state == PeerState::kFailed || state == PeerState::kClosed) {
    endSession(std::string(kEndedConnection));
  }
}

void Session::endSession(std::string reason) {
  if (closed_.load() != 0) return;  // the owner has closed it already: nothing left to tell
  // The first ending is the one the owner acts on; later ones would only repeat it.
  bool expected = false;
  if (!endTold_.compare_exchange_strong(expected, true)) return;
  activity_->noteEnding(reason);
  spawnDetached("session ended", [self = shared_from_this(), reason = std::move(reason)] {
    if (self->closed_.load() != 0) return;  // closed while this task was starting
    self->callOwner([&](SessionOwner& owner) { owner.sessionEnded(*self, reason); });
  });
}

// ---- channels ----

void Session::channelOpened(ChannelKind kind, const std::shared_ptr<DataChannel>& dc) {
  auto stream = dc->detach();
  if (!stream) {
    logf("detach %s: %v", dc->label(), stream.error());
    return;
  }
  // Attached before the services start, since Start and SendMonitorList may send at once. If the
  // detach above fails, the channel gets neither a sink nor a reader, and its service is not
  // started.
  chans_[static_cast<int>(kind)]->attach(std::make_shared<StreamSink>(*stream));
  spawnDetached(std::string("reader ") + std::string(channelLabel(kind)),
                [self = shared_from_this(), kind, s = *stream] { self->readLoop(kind, s); });
  switch (kind) {
    case ChannelKind::kInput:
      if (services_.screen) services_.screen->Start();
      break;
    case ChannelKind::kClipboard:
      if (services_.clipboard) services_.clipboard->Start();
      break;
    case ChannelKind::kFiles:
      break;
    case ChannelKind::kAck:
      if (services_.screen) services_.screen->SendMonitorList();
      sendHostConfig();
      break;
  }
}

void Session::channelClosed(ChannelKind kind) {
  chans_[static_cast<int>(kind)]->detach();
  if (closed_.load() != 0) return;
  bool allClosed;
  {
    std::lock_guard lock(mu_);
    // Counts closings up to the four channels: after three the session goes on, the fourth ends
    // it. Closings during Close have already returned above.
    allClosed = ++channelsClosed_ >= 4;
  }
  // The viewer closed its page: end now rather than when the connection's consent runs out.
  if (allClosed) {
    logf("peer connection: every data channel closed");
    endSession(std::string(kEndedConnection));
  }
}

void Session::readLoop(ChannelKind kind, std::shared_ptr<DataStream> stream) {
  std::string_view label = channelLabel(kind);
  Error err;
  for (;;) {
    // Each message arrives in memory of its own size, handed over without another copy.
    Result<std::string> message = stream->readMessage(options_.readBufferBytes);
    if (!message) {
      err = message.error();
      break;
    }
    if (!admitted()) continue;
    bool ran = runHandler([&] {
      try {
        dispatch(kind, std::move(message).value());
      } catch (const std::exception& e) {
        logf("%s handler panic: %v", label, e.what());
      } catch (...) {
        logf("%s handler panic: %v", label, "unknown failure");
      }
    });
    if (!ran) return;  // closed: the rest is Close's
  }
  runHandler([&] {
    logf("%s channel closed: %v", label, err);
    // Nothing reads it any more: close it, so that the viewer's messages do not pile up.
    chans_[static_cast<int>(kind)]->detach();
    stream->close();
    if (kind == ChannelKind::kInput) inputEnded(err);
  });
}

void Session::inputEnded(const Error& why) {
  // Without "input" there is neither picture nor control, and no release would ever follow
  // what the technician holds down: let go of it now and end the session.
  logf("the input channel ended (%v): releasing the held input and ending the session", why);
  if (services_.input) services_.input->Release();
  endSession(std::string(kEndedConnection));
}

// Runs on the channel's own reader: messages of one channel are handled one after another, those
// of different channels possibly at the same time.
void Session::dispatch(ChannelKind kind, std::string message) {
  switch (kind) {
    case ChannelKind::kInput:
      handleInput(message);
      break;
    case ChannelKind::kAck:
      handleAck(message);
      break;
    case ChannelKind::kFiles:
      if (services_.files) services_.files->Handle(message);
      break;
    case ChannelKind::kClipboard:
      if (services_.clipboard) services_.clipboard->Handle(message);
      break;
  }
}

void Session::handleInput(const std::string& message) {
  auto env = decodeEnvelope(message);
  // Messages that do not decode and codes not meant for this channel are dropped without a reply
  // or a log line.
  if (!env || !acceptedOn(ChannelKind::kInput, env->type)) return;
  switch (env->type) {
    case msg::kInputMouseMove:
    case msg::kInputMouseButton:
    case msg::kInputMouseScroll:
    case msg::kInputKeyEvent:
    case msg::kInputText:
      if (services_.input) services_.input->Handle(*env);
      break;
    case msg::kMonitorSelect:
      if (auto index = decodeMonitorSelect(env->payload); index && services_.screen) {
        services_.screen->Select(*index);
      }
      break;
    case msg::kFrameAck:
      if (auto sequence = decodeFrameAck(env->payload); sequence && services_.screen) {
        services_.screen->Ack(*sequence);
      }
      break;
    default:
      break;
  }
}

void Session::handleAck(const std::string& message) {
  auto env = decodeEnvelope(message);
  if (!env || !acceptedOn(ChannelKind::kAck, env->type)) return;
  switch (env->type) {
    // The payload goes back as it came: {"Type":49,"Payload":"7"} is answered with
    // {"Type":50,"Payload":"7"}.
    case msg::kPing:
      (void)channel(ChannelKind::kAck).send(wrapJson(msg::kPong, env->payload));
      break;
    case msg::kFrameAck:
      if (auto sequence = decodeFrameAck(env->payload); sequence && services_.screen) {
        services_.screen->Ack(*sequence);
      }
      break;
    case msg::kScreenVideoRequest:
      if (auto m = decodePayload<ScreenVideoRequest>(env->payload);
          m && m->repair && services_.screen) {
        services_.screen->Repair();
      }
      break;
    default:
      break;
  }
}

// A feature is announced only when it is both permitted and present: with allowClip_ true but no
// clipboard service, the flag sent is false.
void Session::sendHostConfig() {
  (void)channel(ChannelKind::kAck)
      .send(wrapJson(msg::kHostConfig,
                     hostConfigMessage(attended(), allowClip_ && services_.clipboard != nullptr,
                                       allowFiles_ && services_.files != nullptr)));
}

// ---- watching and ending ----

void Session::watchAuthorization() {
  for (;;) {
    // Waits one tick but wakes at once when Close raises done_. Polling is needed because
    // permission can lapse without any event reaching the session.
    if (done_.waitFor(options_.authorizationTick)) return;
    if (closed_.load() != 0) return;  // Close is raising `done`
    if (!admitted()) {
      endSession(std::string(kEndedPermission));
      return;
    }
    if (std::string why = overdue(); !why.empty()) {
      logf("peer connection: %s", why);
      endSession(std::string(kEndedConnection));
      return;
    }
  }
}

// Gives the reason when a stage has taken too long, else the empty text. The viewer has
// answerLimit from the offer to answer, then a fresh connectLimit from the answer to connect. With
// limits of 60 and 30 seconds, an answer at second 50 moves the deadline to second 80.
std::string Session::overdue() const {
  Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  if (!offerSent_ || connected_) return {};
  if (!remoteSet_) {
    return now - offerAt_ >= options_.answerLimit ? "no answer from the viewer" : "";
  }
  return now - answerAt_ >= options_.connectLimit ? "the viewer did not connect" : "";
}

void Session::unhookEngine() {
  std::shared_ptr<PeerConnection> pc;
  std::vector<std::shared_ptr<DataChannel>> dcs;
  {
    std::lock_guard lock(pcMu_);
    pc = pc_;
    dcs = dcs_;
  }
  for (const auto& dc : dcs) {
    dc->onOpen({});
    dc->onClose({});
  }
  if (pc) {
    pc->onLocalCandidate({});
    pc->onStateChange({});
  }
}

void Session::writeHistory(std::string_view fallbackReason) {
  history::Allowed allowed;
  {
    std::lock_guard lock(setupMu_);
    // Before the services exist (a start that failed) the record says what the person allowed.
    const bool made = services_.screen || services_.input || services_.clipboard || services_.files;
    allowed.control = made ? services_.input != nullptr : grant_.control();
    allowed.clipboard = allowClip_ && (!made || services_.clipboard != nullptr);
    allowed.files = allowFiles_ && (!made || services_.files != nullptr);
  }
  if (!started_.load()) return;
  auto record = activity_->take(allowed, std::chrono::system_clock::now(), fallbackReason);
  if (record && options_.history) options_.history->record(*record);
}

bool Session::sharesClipboard() const {
  std::lock_guard lock(setupMu_);
  return allowClip_ && services_.clipboard != nullptr;
}

void Session::Close() {
  int expected = 0;
  if (!closed_.compare_exchange_strong(expected, 1)) {
    // Inside an owner call the first Close may be waiting for this very call to return.
    if (!ownerGate_.inCall()) closeDone_.wait();
    return;
  }
  done_.raise();
  desktopAsk_.request_stop();
  {
    // A start making the services now either has finished or will see the session closed.
    std::lock_guard lock(setupMu_);
  }
  unhookEngine();
  // Handlers in flight finish, none starts: nothing below races a handler.
  handlerGate_.shut();
  for (auto& chan : chans_)
    chan->detach();
  if (services_.input) services_.input->Release();
  ownerGate_.shut();
  if (gate_) gate_->Stop();
  if (services_.screen) services_.screen->Stop();
  if (services_.files) services_.files->Close();
  if (services_.clipboard) services_.clipboard->Stop();
  bool open;
  DesktopGrant grant;
  {
    std::lock_guard lock(setupMu_);
    open = std::exchange(desktopOpen_, false);
    grant = grant_;
  }
  if (open && options_.closeDesktop) options_.closeDesktop(grant);
  // Every service has stopped: nothing adds to the record any more.
  writeHistory("Session ended.");
  if (auto pc = peer()) {
    spawnDetached("peer close", [pc]() mutable {
      pc->close();
      pc.reset();
      returnFreeMemory();
    });
  }
  (void)hub_->InvokeTimeout(options_.closeCallLimit, nullptr, "CloseSession", {technician_});
  closeDone_.raise();
}

}  // namespace ov
