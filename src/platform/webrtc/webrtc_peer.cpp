#include "platform/webrtc/webrtc_peer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/log.h"

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/call/call_factory_interface.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "media/base/video_broadcaster.h"
#include "media/engine/webrtc_media_engine.h"
#include "media/sctp/dcsctp_transport.h"
#include "modules/audio_device/include/audio_device_default.h"
#include "net/dcsctp/public/dcsctp_socket_factory.h"
#include "pc/video_track_source.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"
#include "system_wrappers/include/clock.h"
#include "system_wrappers/include/field_trial.h"

namespace ov {
namespace {

constexpr auto kEngineCallLimit = std::chrono::seconds(10);
// What one channel may hold received and unread. The engine offers no way to pause a
// channel's delivery (its observer is told of each message and cannot push back, and holding
// the signalling thread would stall every channel), so a reader that falls this far behind
// loses its channel instead of the host growing without bound.
constexpr size_t kInboxBytes = 16u << 20;
constexpr size_t kInboxMessages = 8192;

// The host's one video format.
webrtc::SdpVideoFormat hostH264() {
  std::map<std::string, std::string> params;
  const std::string all = VideoTrackParams{}.formatParameters;
  std::string_view text = all;
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view item = text.substr(0, semi);
    size_t eq = item.find('=');
    params[std::string(item.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(item.substr(eq + 1));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  }
  return webrtc::SdpVideoFormat("H264", params);
}

// The video section is negotiated with the one format but never carries a picture (the screen
// travels on a data channel, the silent source below never delivers a frame, and the section
// only sends): the factories name the format and make nothing. Without the engine's built-in
// codecs, their libraries (FFmpeg, libvpx, AV1, ...) stay out of the process.
class OnlyH264Encoders final : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {hostH264()}; }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override {
    return nullptr;
  }
};

class OnlyH264Decoders final : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {hostH264()}; }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat&) override {
    return nullptr;
  }
};

// No audio section is ever offered: no audio codecs either.
class NoAudioEncoders : public webrtc::AudioEncoderFactory {
 public:
  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override { return {}; }
  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(const webrtc::SdpAudioFormat&) override {
    return absl::nullopt;
  }
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
      int, const webrtc::SdpAudioFormat&, absl::optional<webrtc::AudioCodecPairId>) override {
    return nullptr;
  }
};

class NoAudioDecoders : public webrtc::AudioDecoderFactory {
 public:
  std::vector<webrtc::AudioCodecSpec> GetSupportedDecoders() override { return {}; }
  bool IsSupportedDecoder(const webrtc::SdpAudioFormat&) override { return false; }
  std::unique_ptr<webrtc::AudioDecoder> MakeAudioDecoder(
      const webrtc::SdpAudioFormat&, absl::optional<webrtc::AudioCodecPairId>) override {
    return nullptr;
  }
};

// A video source that never produces a frame: the screen travels on a data channel.
class SilentSource : public webrtc::VideoTrackSource {
 public:
  SilentSource() : webrtc::VideoTrackSource(/*remote=*/false) { SetState(kLive); }

 protected:
  rtc::VideoSourceInterface<webrtc::VideoFrame>* source() override { return &broadcaster_; }

 private:
  rtc::VideoBroadcaster broadcaster_;
};

// The data-channel association's buffers; only reachable through the socket factory.
class TunedSocketFactory final : public dcsctp::DcSctpSocketFactory {
 public:
  explicit TunedSocketFactory(size_t bytes) : bytes_(bytes) {}
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(
      absl::string_view prefix, dcsctp::DcSctpSocketCallbacks& callbacks,
      std::unique_ptr<dcsctp::PacketObserver> observer,
      const dcsctp::DcSctpOptions& options) override {
    dcsctp::DcSctpOptions tuned = options;
    tuned.max_receiver_window_buffer_size = bytes_;
    tuned.max_message_size = bytes_;
    return dcsctp::DcSctpSocketFactory::Create(prefix, callbacks, std::move(observer), tuned);
  }

 private:
  const size_t bytes_;
};

class TunedSctpFactory final : public webrtc::SctpTransportFactoryInterface {
 public:
  TunedSctpFactory(rtc::Thread* network, size_t bytes) : network_(network), bytes_(bytes) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(
      rtc::PacketTransportInternal* transport) override {
    return std::make_unique<webrtc::DcSctpTransport>(network_, transport,
                                                     webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<TunedSocketFactory>(bytes_));
  }

 private:
  rtc::Thread* const network_;
  const size_t bytes_;
};

// Runs the callbacks of one peer connection in order, on a thread of its own, so that they
// never run on (or block) the engine's threads.
class EventQueue {
 public:
  static std::shared_ptr<EventQueue> start() {
    auto q = std::make_shared<EventQueue>();
    std::thread([q] { q->run(); }).detach();
    return q;
  }
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    items_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return;
        fn = std::move(items_.front());
        items_.pop_front();
      }
      try {
        fn();
      } catch (...) {  // a callback's failure must not end the process
      }
    }
  }

  std::mutex mu_;  // guards items_ and closed_
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
  bool closed_ = false;
};

// A callback its user sets and unsets at any time. Events are posted with the slot rather than
// with the callback it held then: one unset before its event runs is not called.
template <class... Args>
class CallbackSlot {
 public:
  void set(std::function<void(Args...)> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  std::function<void(Args...)> get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }

 private:
  mutable std::mutex mu_;  // guards fn_
  std::function<void(Args...)> fn_;
};

template <class T>
Result<T> waitFuture(std::future<Result<T>>& f, const char* what) {
  if (f.wait_for(kEngineCallLimit) != std::future_status::ready) {
    return Error(std::string(what) + ": the engine did not answer");
  }
  return f.get();
}

Error rtcError(const webrtc::RTCError& e, const char* what) {
  if (e.ok()) return {};
  return Error(std::string(what) + ": " + e.message());
}

class CreateOfferObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::string sdp;
    desc->ToString(&sdp);
    delete desc;
    promise_.set_value(std::move(sdp));
  }
  void OnFailure(webrtc::RTCError e) override {
    promise_.set_value(Error(std::string("create offer: ") + e.message()));
  }
  std::future<Result<std::string>> future() { return promise_.get_future(); }

 private:
  std::promise<Result<std::string>> promise_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override {
    if (e.ok()) {
      promise_.set_value(true);
    } else {
      promise_.set_value(rtcError(e, "set local description"));
    }
  }
  std::future<Result<bool>> future() { return promise_.get_future(); }

 private:
  std::promise<Result<bool>> promise_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override {
    if (e.ok()) {
      promise_.set_value(true);
    } else {
      promise_.set_value(rtcError(e, "set remote description"));
    }
  }
  std::future<Result<bool>> future() { return promise_.get_future(); }

 private:
  std::promise<Result<bool>> promise_;
};

// Renames the one video payload type to `pt` in an offer's text (the engine numbers its
// codecs from 96; the munged offer is accepted as the local description).
std::string renameVideoPayloadType(const std::string& sdp, int pt) {
  size_t m = sdp.find("m=video ");
  if (m == std::string::npos) return sdp;
  size_t eol = sdp.find("\r\n", m);
  if (eol == std::string::npos) return sdp;
  std::string mline = sdp.substr(m, eol - m);
  size_t last = mline.rfind(' ');
  std::string old = mline.substr(last + 1);
  std::string want = std::to_string(pt);
  if (old == want || old.find_first_not_of("0123456789") != std::string::npos) return sdp;
  size_t sectionEnd = sdp.find("\r\nm=", eol);
  sectionEnd = sectionEnd == std::string::npos ? sdp.size() : sectionEnd + 2;
  std::string section = sdp.substr(m, sectionEnd - m);
  std::string out;
  size_t pos = 0;
  bool first = true;
  while (pos < section.size()) {
    size_t end = section.find("\r\n", pos);
    end = end == std::string::npos ? section.size() : end + 2;
    std::string line = section.substr(pos, end - pos);
    if (first) {
      line = mline.substr(0, last + 1) + want + "\r\n";
      first = false;
    } else {
      for (const char* attr : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"}) {
        std::string prefix = std::string(attr) + old + " ";
        if (line.starts_with(prefix))
          line = std::string(attr) + want + " " + line.substr(prefix.size());
      }
    }
    out += line;
    pos = end;
  }
  return sdp.substr(0, m) + out + sdp.substr(sectionEnd);
}

// Drops the RTCP feedback lines ("a=rtcp-fb:…") of the video section. The engine gives every
// video codec its defaults (goog-remb, transport-cc, ccm fir, nack, nack pli) and offers no way
// to register one without; the track never carries a frame, so there is nothing to report on.
std::string withoutVideoFeedback(const std::string& sdp) {
  size_t m = sdp.find("m=video ");
  if (m == std::string::npos) return sdp;
  size_t sectionEnd = sdp.find("\r\nm=", m);
  sectionEnd = sectionEnd == std::string::npos ? sdp.size() : sectionEnd + 2;
  std::string out = sdp.substr(0, m);
  size_t pos = m;
  while (pos < sectionEnd) {
    size_t end = sdp.find("\r\n", pos);
    end = end == std::string::npos || end + 2 > sectionEnd ? sectionEnd : end + 2;
    if (sdp.compare(pos, 10, "a=rtcp-fb:") != 0) out.append(sdp, pos, end - pos);
    pos = end;
  }
  out.append(sdp, sectionEnd, std::string::npos);
  return out;
}

std::vector<std::string> sdpLines(std::string_view sdp) {
  std::vector<std::string> lines;
  while (!sdp.empty()) {
    size_t end = sdp.find("\r\n");
    lines.emplace_back(sdp.substr(0, end));
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 2);
  }
  return lines;
}

bool isVideoStreamLine(std::string_view line) {
  return line.starts_with("a=msid:") || line.starts_with("a=ssrc:") ||
         line.starts_with("a=ssrc-group:");
}

// The offer without the video section's sending stream (its "a=msid:" and "a=ssrc…" lines).
// Applied as the local description, it keeps the engine from making a video sender: the track
// never carries a frame, and the sender's congestion control and pacer would wake the process
// about forty times a second for nothing. The viewer is still shown the whole offer.
std::string withoutVideoStream(const std::string& sdp) {
  std::string out;
  bool video = false;
  for (const std::string& line : sdpLines(sdp)) {
    if (line.starts_with("m=")) video = line.starts_with("m=video ");
    if (video && isVideoStreamLine(line)) continue;
    out += line;
    out += "\r\n";
  }
  return out;
}

// How the text of the applied local description becomes the offer as shown: lines put back
// after the line they followed, and lines the engine writes otherwise without the stream (the
// session's stream list). The engine's later texts differ from the applied one only by what
// gathering adds (candidates, the default address), which this leaves as it is.
class ShownOffer {
 public:
  // Works out the differences; false when `applied` is not `shown` without stream lines.
  bool learn(const std::string& applied, const std::string& shown) {
    std::vector<std::string> a = sdpLines(applied), f = sdpLines(shown);
    size_t i = 0, j = 0;
    bool video = false;
    while (j < f.size()) {
      if (f[j].starts_with("m=")) video = f[j].starts_with("m=video ");
      if (i < a.size() && a[i] == f[j]) {
        i++, j++;
      } else if (video && isVideoStreamLine(f[j]) && i > 0) {
        after_[a[i - 1]].push_back(f[j++]);
      } else if (i < a.size() && !a[i].starts_with("m=") && !f[j].starts_with("m=") &&
                 !replace_.contains(a[i])) {
        replace_[a[i++]] = f[j++];
      } else {
        return false;
      }
    }
    return i == a.size() && restore(applied) == shown;
  }
  std::string restore(const std::string& text) const {
    std::string out;
    for (const std::string& line : sdpLines(text)) {
      auto r = replace_.find(line);
      out += r == replace_.end() ? line : r->second;
      out += "\r\n";
      if (auto it = after_.find(line); it != after_.end())
        for (const std::string& extra : it->second)
          out += extra + "\r\n";
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<std::string>> after_;
  std::map<std::string, std::string> replace_;
};

// One data channel: the engine's observer, the inbox of whole messages and the callbacks.
class Channel final : public webrtc::DataChannelObserver {
 public:
  Channel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc, std::shared_ptr<EventQueue> events,
          rtc::Thread* signaling)
      : dc_(std::move(dc)),
        label_(dc_->label()),
        events_(std::move(events)),
        signaling_(signaling) {}

  // Engine side (its signalling thread).
  void OnStateChange() override {
    auto state = dc_->state();
    std::shared_ptr<CallbackSlot<>> slot;
    {
      std::lock_guard lock(mu_);
      if (state == webrtc::DataChannelInterface::kOpen && !open_) {
        open_ = true;
        slot = onOpen_;
      } else if (state == webrtc::DataChannelInterface::kClosed && !ended_) {
        ended_ = true;
        if (open_) slot = onClose_;
        cv_.notify_all();
      }
    }
    if (slot)
      events_->post([slot] {
        if (auto fn = slot->get()) fn();
      });
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;  // closed by us: nobody reads any more
      if (inboxBytes_ + buffer.size() <= kInboxBytes && inbox_.size() < kInboxMessages) {
        inbox_.emplace_back(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.size());
        inboxBytes_ += buffer.size();
        cv_.notify_all();
        return;
      }
      overflowed_ = true;
      ended_ = true;
      inbox_.clear();
      inboxBytes_ = 0;
      cv_.notify_all();
    }
    logf("data channel %s: more than %d bytes unread, closing it", label_,
         static_cast<std::int64_t>(kInboxBytes));
    // Not from inside the engine's own callback.
    events_->post([dc = dc_] { dc->Close(); });
  }

  // Our side.
  const std::string& label() const { return label_; }
  void setOnOpen(std::function<void()> fn) { onOpen_->set(std::move(fn)); }
  void setOnClose(std::function<void()> fn) { onClose_->set(std::move(fn)); }
  bool isOpen() const {
    std::lock_guard lock(mu_);
    return open_ && !ended_;
  }
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Closes the channel for both sides; what is unread is dropped.
  void close() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      inbox_.clear();
      inboxBytes_ = 0;
      cv_.notify_all();
    }
    dc_->Close();
  }
  // The message as it came from the engine: the one copy out of the engine's buffer was made
  // when it arrived.
  Result<std::string> readMessage(size_t limit) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !inbox_.empty(); });
    if (inbox_.empty()) {
      return Error(overflowed_ ? "data channel closed: too much unread" : "data channel closed");
    }
    std::string msg = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= msg.size();
    if (msg.size() > limit) return Error("message too long");
    return msg;
  }
  Result<size_t> read(std::span<char> buffer) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !inbox_.empty(); });
    if (inbox_.empty()) {
      return Error(overflowed_ ? "data channel closed: too much unread" : "data channel closed");
    }
    std::string msg = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= msg.size();
    if (msg.size() > buffer.size()) return Error("message too long");
    std::memcpy(buffer.data(), msg.data(), msg.size());
    return msg.size();
  }
  // Engine side (its signalling thread): queued bytes went to the network.
  void OnBufferedAmountChange(uint64_t sent) override {
    const std::uint64_t reported = reported_.fetch_add(sent) + sent;
    const std::uint64_t accepted = accepted_.load();
    queued_.store(accepted > reported ? accepted - reported : 0);
  }

  Error write(std::string_view bytes) {
    if (Error e = writable()) return e;
    webrtc::DataBuffer buffer(messageBuffer(bytes), /*binary=*/true);
    // On the engine's thread, behind every batch posted before.
    bool sent = false;
    signaling_->BlockingCall([&] {
      sent = sendOne(buffer);
      recount();
    });
    if (!sent) return Error("data channel send failed");
    return {};
  }
  // The messages go to the engine's thread in one task, which hands them over one after the
  // other; until it has, their bytes count as buffered. The task holds the channel weakly: one
  // left behind by a stopped engine is dropped with it.
  Error writeBatch(std::weak_ptr<Channel> self, std::span<const std::string_view> messages) {
    if (Error e = writable()) return e;
    std::vector<webrtc::DataBuffer> buffers;
    buffers.reserve(messages.size());
    size_t bytes = 0;
    for (std::string_view m : messages) {
      buffers.emplace_back(messageBuffer(m), /*binary=*/true);
      bytes += m.size();
    }
    posted_.fetch_add(bytes);
    signaling_->PostTask([self = std::move(self), buffers = std::move(buffers), bytes] {
      if (auto ch = self.lock()) ch->sendPosted(buffers, bytes);
    });
    return {};
  }
  // What the engine holds plus what is on its way to it; no call into the engine.
  size_t bufferedAmount() const {
    {
      std::lock_guard lock(mu_);
      if (ended_) return 0;
    }
    return static_cast<size_t>(posted_.load() + queued_.load());
  }
  const rtc::scoped_refptr<webrtc::DataChannelInterface>& dc() const { return dc_; }

 private:
  static rtc::CopyOnWriteBuffer messageBuffer(std::string_view bytes) {
    return rtc::CopyOnWriteBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  Error writable() const {
    std::lock_guard lock(mu_);
    if (ended_) return Error("data channel closed");
    if (refused_) return Error("data channel send failed");
    return {};
  }
  // Signalling thread: a batch's messages, unless the channel ended (a batch that comes after
  // Close sends nothing) or the engine refused one of them.
  void sendPosted(const std::vector<webrtc::DataBuffer>& buffers, size_t bytes) {
    for (const webrtc::DataBuffer& b : buffers) {
      if (writable()) break;
      if (!sendOne(b)) {
        logf("data channel %s: the engine refused a message; the channel sends no more", label_);
        std::lock_guard lock(mu_);
        refused_ = true;
      }
    }
    recount();
    posted_.fetch_sub(bytes);
  }
  // Signalling thread, where the channel's own calls need no hop.
  bool sendOne(const webrtc::DataBuffer& buffer) {
    if (!dc_->Send(buffer)) return false;
    accepted_.fetch_add(buffer.size());
    return true;
  }
  // Signalling thread: the engine's own count, taken outside its callbacks, so that the one
  // kept from its notifications can never drift from it.
  void recount() {
    const std::uint64_t queued = dc_->buffered_amount();
    accepted_.store(reported_.load() + queued);
    queued_.store(queued);
  }

  const rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
  const std::string label_;
  const std::shared_ptr<EventQueue> events_;
  rtc::Thread* const signaling_;  // the engine's, which outlives every channel's use
  // Bytes of batches posted and not yet handed to the engine.
  std::atomic<std::uint64_t> posted_{0};
  // Bytes the engine accepted and reported sent since the channel was made, and what it still
  // holds: written on the signalling thread, read anywhere.
  std::atomic<std::uint64_t> accepted_{0}, reported_{0}, queued_{0};
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  size_t inboxBytes_ = 0;  // the sum of the inbox's message sizes
  const std::shared_ptr<CallbackSlot<>> onOpen_ = std::make_shared<CallbackSlot<>>();
  const std::shared_ptr<CallbackSlot<>> onClose_ = std::make_shared<CallbackSlot<>>();
  bool open_ = false, ended_ = false, overflowed_ = false;
  bool refused_ = false;  // the engine refused a message of a batch
};

// The engine's threads and its factory, shared by every connection of the process: building
// them per session cost a few megabytes each time that the allocator never fully gave back,
// and three more threads. Torn down, in order, when the last connection and factory let go.
struct Engine {
  ~Engine() {
    factory = nullptr;
    signaling.reset();
    worker.reset();
    network.reset();
  }
  std::unique_ptr<rtc::Thread> network, worker, signaling;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  size_t sctpReceiveBuffer = 0;
};

// One connection on the shared engine; torn down in order when the last handle (connection,
// channel or stream) lets go.
class Core final : public webrtc::PeerConnectionObserver {
 public:
  explicit Core(std::shared_ptr<Engine> engine)
      : engine(std::move(engine)), factory(this->engine->factory) {}
  ~Core() override {
    closeConnection();
    std::vector<std::shared_ptr<Channel>> channels;
    {
      std::lock_guard lock(mu_);
      channels.swap(channels_);
    }
    for (auto& ch : channels)
      ch->dc()->UnregisterObserver();
    channels.clear();
    pc = nullptr;
    factory = nullptr;
    events->close();
  }

  void closeConnection() {
    if (closed_.exchange(true)) return;
    if (pc) pc->Close();
    std::lock_guard lock(mu_);
    for (auto& ch : channels_)
      ch->end();
  }

  void addChannel(std::shared_ptr<Channel> ch) {
    std::lock_guard lock(mu_);
    channels_.push_back(std::move(ch));
  }
  void setOnCandidate(std::function<void(const IceCandidate&)> fn) {
    onCandidate_->set(std::move(fn));
  }
  void setOnState(std::function<void(PeerState)> fn) { onState_->set(std::move(fn)); }

  // Engine side (its signalling thread).
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    IceCandidate c;
    candidate->ToString(&c.candidate);
    c.sdpMid = candidate->sdp_mid();
    if (candidate->sdp_mline_index() >= 0) {
      c.sdpMLineIndex = static_cast<std::uint16_t>(candidate->sdp_mline_index());
    }
    if (!candidate->candidate().username().empty()) {
      c.usernameFragment = candidate->candidate().username();
    }
    events->post([slot = onCandidate_, c] {
      if (auto fn = slot->get()) fn(c);
    });
  }
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override {
    using S = webrtc::PeerConnectionInterface::PeerConnectionState;
    PeerState state = PeerState::kNew;
    switch (s) {
      case S::kNew:
        state = PeerState::kNew;
        break;
      case S::kConnecting:
        state = PeerState::kConnecting;
        break;
      case S::kConnected:
        state = PeerState::kConnected;
        break;
      case S::kDisconnected:
        state = PeerState::kDisconnected;
        break;
      case S::kFailed:
        state = PeerState::kFailed;
        break;
      case S::kClosed:
        state = PeerState::kClosed;
        break;
    }
    events->post([slot = onState_, state] {
      if (auto fn = slot->get()) fn(state);
    });
  }

  const std::shared_ptr<Engine> engine;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  const std::shared_ptr<EventQueue> events = EventQueue::start();

 private:
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards channels_
  std::vector<std::shared_ptr<Channel>> channels_;
  const std::shared_ptr<CallbackSlot<const IceCandidate&>> onCandidate_ =
      std::make_shared<CallbackSlot<const IceCandidate&>>();
  const std::shared_ptr<CallbackSlot<PeerState>> onState_ =
      std::make_shared<CallbackSlot<PeerState>>();
};

class Stream final : public DataStream {
 public:
  Stream(std::shared_ptr<Core> core, std::shared_ptr<Channel> ch)
      : core_(std::move(core)), ch_(std::move(ch)) {}
  Result<size_t> read(std::span<char> buffer) override { return ch_->read(buffer); }
  Result<std::string> readMessage(size_t limit) override { return ch_->readMessage(limit); }
  Error write(std::string_view bytes) override { return ch_->write(bytes); }
  Error writeBatch(std::span<const std::string_view> messages) override {
    return ch_->writeBatch(ch_, messages);
  }
  size_t bufferedAmount() const override { return ch_->bufferedAmount(); }
  void close() override { ch_->close(); }

 private:
  const std::shared_ptr<Core> core_;  // keeps the engine alive while the stream is used
  const std::shared_ptr<Channel> ch_;
};

class ChannelHandle final : public DataChannel {
 public:
  ChannelHandle(std::shared_ptr<Core> core, std::shared_ptr<Channel> ch)
      : core_(std::move(core)), ch_(std::move(ch)) {}
  const std::string& label() const override { return ch_->label(); }
  void onOpen(std::function<void()> fn) override { ch_->setOnOpen(std::move(fn)); }
  void onClose(std::function<void()> fn) override { ch_->setOnClose(std::move(fn)); }
  Result<std::shared_ptr<DataStream>> detach() override {
    if (!ch_->isOpen()) return Error("data channel not open");
    return std::shared_ptr<DataStream>(std::make_shared<Stream>(core_, ch_));
  }

 private:
  const std::shared_ptr<Core> core_;
  const std::shared_ptr<Channel> ch_;
};

class Connection final : public PeerConnection {
 public:
  explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  Error addVideoTrack(const VideoTrackParams& params) override {
    if (params.formatParameters != VideoTrackParams{}.formatParameters) {
      return Error("unsupported video format");
    }
    rtc::scoped_refptr<SilentSource> source;
    // Sources belong to the thread that makes them; the track registers on the signalling one.
    core_->engine->signaling->BlockingCall([&] { source = rtc::make_ref_counted<SilentSource>(); });
    auto track = core_->factory->CreateVideoTrack(params.trackId, source.get());
    if (!track) return Error("create video track failed");
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
    init.stream_ids = {params.streamId};
    auto transceiver = core_->pc->AddTransceiver(track, init);
    if (!transceiver.ok()) return rtcError(transceiver.error(), "add transceiver");
    // Only H.264: this drops the retransmission and redundancy formats the engine adds.
    auto caps = core_->factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO);
    std::vector<webrtc::RtpCodecCapability> prefs;
    for (const auto& c : caps.codecs) {
      if (c.name == "H264") prefs.push_back(c);
    }
    if (prefs.empty()) return Error("no H.264 codec");
    if (Error e = rtcError(transceiver.value()->SetCodecPreferences(prefs), "codec preferences"))
      return e;
    payloadType_ = params.payloadType;
    return {};
  }

  Result<std::shared_ptr<DataChannel>> createDataChannel(std::string_view label) override {
    webrtc::DataChannelInit init;
    init.ordered = true;
    init.negotiated = false;
    auto dc = core_->pc->CreateDataChannelOrError(std::string(label), &init);
    if (!dc.ok()) return rtcError(dc.error(), "create data channel");
    auto ch =
        std::make_shared<Channel>(dc.MoveValue(), core_->events, core_->engine->signaling.get());
    ch->dc()->RegisterObserver(ch.get());
    core_->addChannel(ch);
    return std::shared_ptr<DataChannel>(std::make_shared<ChannelHandle>(core_, ch));
  }

  void onLocalCandidate(std::function<void(const IceCandidate&)> fn) override {
    core_->setOnCandidate(std::move(fn));
  }
  void onStateChange(std::function<void(PeerState)> fn) override {
    core_->setOnState(std::move(fn));
  }

  Result<std::string> createOffer() override {
    auto observer = rtc::make_ref_counted<CreateOfferObserver>();
    auto f = observer->future();
    core_->pc->CreateOffer(observer.get(),
                           webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    auto sdp = waitFuture(f, "create offer");
    if (!sdp) return sdp;
    std::string text = payloadType_ > 0 ? renameVideoPayloadType(*sdp, payloadType_) : *sdp;
    return withoutVideoFeedback(text);
  }

  Error setLocalDescription(SdpType type, std::string_view sdp) override {
    webrtc::SdpParseError err;
    auto desc = webrtc::CreateSessionDescription(sdpType(type), std::string(sdp), &err);
    if (!desc) return Error("local description: " + err.description);
    std::optional<ShownOffer> shown;
    if (type == SdpType::kOffer) {
      std::string full;
      desc->ToString(&full);
      auto quiet =
          webrtc::CreateSessionDescription(sdpType(type), withoutVideoStream(full), nullptr);
      std::string applied;
      if (quiet) quiet->ToString(&applied);
      ShownOffer s;
      if (quiet && applied != full && s.learn(applied, full)) {
        desc = std::move(quiet);
        shown = std::move(s);
      }
    }
    auto observer = rtc::make_ref_counted<SetLocalObserver>();
    auto f = observer->future();
    core_->pc->SetLocalDescription(std::move(desc), observer);
    Error e = waitFuture(f, "set local description").error();
    if (!e) {
      std::lock_guard lock(mu_);
      shown_ = std::move(shown);
    }
    return e;
  }

  std::string localDescription() const override {
    std::string out;
    core_->engine->signaling->BlockingCall([&] {
      if (const auto* d = core_->pc->local_description()) d->ToString(&out);
    });
    std::lock_guard lock(mu_);
    return shown_ ? shown_->restore(out) : out;
  }

  Error setRemoteDescription(SdpType type, std::string_view sdp) override {
    webrtc::SdpParseError err;
    auto desc = webrtc::CreateSessionDescription(sdpType(type), std::string(sdp), &err);
    if (!desc) return Error("remote description: " + err.description);
    auto observer = rtc::make_ref_counted<SetRemoteObserver>();
    auto f = observer->future();
    core_->pc->SetRemoteDescription(std::move(desc), observer);
    return waitFuture(f, "set remote description").error();
  }

  Error addRemoteCandidate(const IceCandidate& candidate) override {
    webrtc::SdpParseError err;
    std::unique_ptr<webrtc::IceCandidateInterface> c(
        webrtc::CreateIceCandidate(candidate.sdpMid.value_or(""),
                                   candidate.sdpMLineIndex.value_or(0), candidate.candidate, &err));
    if (!c) return Error("candidate: " + err.description);
    auto promise = std::make_shared<std::promise<Result<bool>>>();
    auto f = promise->get_future();
    core_->pc->AddIceCandidate(std::move(c), [promise](webrtc::RTCError e) {
      if (e.ok()) {
        promise->set_value(true);
      } else {
        promise->set_value(rtcError(e, "add candidate"));
      }
    });
    return waitFuture(f, "add candidate").error();
  }

  void close() override { core_->closeConnection(); }

 private:
  static webrtc::SdpType sdpType(SdpType t) {
    return t == SdpType::kOffer ? webrtc::SdpType::kOffer : webrtc::SdpType::kAnswer;
  }

  const std::shared_ptr<Core> core_;
  int payloadType_ = 0;
  mutable std::mutex mu_;  // guards shown_
  // Set while the engine holds an offer without the video stream lines: how to show it whole.
  std::optional<ShownOffer> shown_;
};

class Factory final : public PeerFactory {
 public:
  Result<std::shared_ptr<PeerConnection>> create(const PeerConfig& config) override {
    static std::once_flag once;
    std::call_once(once, [] {
      // The engine's own log goes to standard error; quiet unless asked for.
      const char* level = std::getenv("OV_WEBRTC_LOG");
      rtc::LogMessage::LogToDebug(level && *level ? rtc::LS_INFO : rtc::LS_NONE);
      rtc::InitializeSSL();
      // Each connection's receive side sends transport feedback for the video it receives,
      // checking every 100 ms; the host receives none, so it checks every 10 s instead.
      static const char kTrials[] = "WebRTC-Bwe-TransportWideFeedbackIntervals/def:10000/";
      webrtc::field_trial::InitFieldTrialsFromString(kTrials);
    });
    auto engine = sharedEngine(config.sctpReceiveBuffer);
    if (!engine) return engine.error();
    auto core = std::make_shared<Core>(*engine);

    webrtc::PeerConnectionInterface::RTCConfiguration rtc;
    rtc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& s : config.iceServers) {
      webrtc::PeerConnectionInterface::IceServer server;
      server.urls = {s.url};
      server.username = s.username;
      server.password = s.credential;
      rtc.servers.push_back(server);
    }
    rtc.type = config.policy == IcePolicy::kRelay ? webrtc::PeerConnectionInterface::kRelay
                                                  : webrtc::PeerConnectionInterface::kAll;
    webrtc::PeerConnectionDependencies pcDeps(core.get());
    auto pc = core->factory->CreatePeerConnectionOrError(rtc, std::move(pcDeps));
    if (!pc.ok()) return rtcError(pc.error(), "create peer connection");
    core->pc = pc.MoveValue();
    return std::shared_ptr<PeerConnection>(std::make_shared<Connection>(std::move(core)));
  }

 private:
  // The engine, started on first use and kept for the next connection. A different
  // data-channel buffer size (only tests ask for one) starts a fresh engine; connections still
  // on the old one keep it alive.
  Result<std::shared_ptr<Engine>> sharedEngine(size_t sctpReceiveBuffer) {
    std::lock_guard lock(mu_);
    if (engine_ && engine_->sctpReceiveBuffer == sctpReceiveBuffer) return engine_;
    auto engine = startEngine(sctpReceiveBuffer);
    if (engine) engine_ = *engine;
    return engine;
  }

  static Result<std::shared_ptr<Engine>> startEngine(size_t sctpReceiveBuffer) {
    auto engine = std::make_shared<Engine>();
    engine->sctpReceiveBuffer = sctpReceiveBuffer;
    engine->network = rtc::Thread::CreateWithSocketServer();
    engine->worker = rtc::Thread::Create();
    engine->signaling = rtc::Thread::Create();
    engine->network->SetName("ov-rtc-net", nullptr);
    engine->worker->SetName("ov-rtc-work", nullptr);
    engine->signaling->SetName("ov-rtc-sig", nullptr);
    if (!engine->network->Start() || !engine->worker->Start() || !engine->signaling->Start()) {
      return Error("cannot start the WebRTC threads");
    }

    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = engine->network.get();
    deps.worker_thread = engine->worker.get();
    deps.signaling_thread = engine->signaling.get();
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = webrtc::CreateCallFactory();
    deps.event_log_factory =
        std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
    deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
    deps.sctp_factory =
        std::make_unique<TunedSctpFactory>(engine->network.get(), sctpReceiveBuffer);
    cricket::MediaEngineDependencies media;
    media.task_queue_factory = deps.task_queue_factory.get();
    // The host neither plays nor records sound: a device module that does nothing (no device
    // opened, no thread), and no audio processing at all.
    media.adm = rtc::make_ref_counted<
        webrtc::webrtc_impl::AudioDeviceModuleDefault<webrtc::AudioDeviceModule>>();
    media.audio_encoder_factory = rtc::make_ref_counted<NoAudioEncoders>();
    media.audio_decoder_factory = rtc::make_ref_counted<NoAudioDecoders>();
    media.audio_processing = nullptr;
    media.video_encoder_factory = std::make_unique<OnlyH264Encoders>();
    media.video_decoder_factory = std::make_unique<OnlyH264Decoders>();
    media.trials = deps.trials.get();
    deps.media_engine = cricket::CreateMediaEngine(std::move(media));
    engine->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!engine->factory) return Error("cannot create the WebRTC factory");
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = 0;  // host and viewer on one machine use loopback
    engine->factory->SetOptions(options);
    return engine;
  }

  std::mutex mu_;  // guards engine_
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::unique_ptr<PeerFactory> newWebRtcPeerFactory() {
  return std::make_unique<Factory>();
}

}  // namespace ov
