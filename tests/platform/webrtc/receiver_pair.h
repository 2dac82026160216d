#pragma once
// The host's WebRTC engine connected on loopback to a real receiving peer: node-datachannel in
// tests/e2e/receiver_ndc.mjs, signalled over its standard input and output. For the engine's
// tests and the screen benchmark, which need a channel with a real far end but no server.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "e2e_process.h"
#include "platform/peer.h"
#include "platform/webrtc/webrtc_peer.h"

namespace ov::testing {

class ReceiverPair {
 public:
  using Json = json::Json;

  // Offers the channels `labels` (and the screen's video section, as the host does) to a
  // receiver started from `sourceDir` with `--report report`; waits until every channel is open
  // at both ends.
  Error connect(const std::string& sourceDir, const std::vector<std::string>& labels,
                const std::string& report,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto started =
        e2e::Child::start({"node", sourceDir + "/tests/e2e/receiver_ndc.mjs", "--report", report});
    if (started) receiver_.emplace(std::move(*started));
    if (!receiver_) return Error("cannot start node");
    auto made = factory_->create(PeerConfig{});
    if (!made) return made.error();
    pc_ = *made;
    if (Error e = pc_->addVideoTrack(VideoTrackParams{})) return e;
    auto opened = std::make_shared<std::atomic<size_t>>(0);
    std::map<std::string, std::shared_ptr<DataChannel>> channels;
    for (const std::string& label : labels) {
      auto ch = pc_->createDataChannel(label);
      if (!ch) return ch.error();
      (*ch)->onOpen([opened] { opened->fetch_add(1); });
      channels[label] = *ch;
    }
    pc_->onLocalCandidate([this](const IceCandidate& c) {
      Json j;
      j["cmd"] = "candidate";
      j["candidate"] = c.candidate;
      j["mid"] = c.sdpMid.value_or("0");
      tell(j);
    });
    auto offer = pc_->createOffer();
    if (!offer) return offer.error();
    if (Error e = pc_->setLocalDescription(SdpType::kOffer, *offer)) return e;
    Json o;
    o["cmd"] = "offer";
    o["sdp"] = pc_->localDescription();
    tell(o);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t farOpen = 0;
    while (farOpen < labels.size() || *opened < labels.size()) {
      auto j = nextLine(deadline);
      if (!j) return Error("the receiver did not open every channel in time");
      const std::string event = j->value("event", "");
      if (event == "answer") {
        if (Error e = pc_->setRemoteDescription(SdpType::kAnswer, (*j)["sdp"].get<std::string>()))
          return e;
      } else if (event == "candidate") {
        IceCandidate c;
        c.candidate = (*j)["candidate"].get<std::string>();
        c.sdpMid = j->value("mid", "0");
        (void)pc_->addRemoteCandidate(c);
      } else if (event == "open") {
        farOpen++;
      } else if (event == "error") {
        return Error("receiver: " + j->value("message", ""));
      }
    }
    for (auto& [label, ch] : channels) {
      auto stream = ch->detach();
      if (!stream) return stream.error();
      streams_[label] = *stream;
    }
    return {};
  }

  ~ReceiverPair() { close(); }

  DataStream& stream(const std::string& label) { return *streams_.at(label); }
  PeerConnection& connection() { return *pc_; }

  // The receiver's next event named `event` (others are skipped); nothing after `limit`.
  std::optional<Json> next(const std::string& event,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto j = nextLine(deadline);
      if (!j) return std::nullopt;
      if (j->value("event", "") == event) return j;
    }
  }

  void close() {
    if (pc_) {
      pc_->onLocalCandidate(nullptr);
      pc_->close();
    }
    if (receiver_) {
      Json q;
      q["cmd"] = "quit";
      tell(q);
      if (!receiver_->wait(std::chrono::seconds(3))) receiver_->stop();
      receiver_.reset();
    }
    streams_.clear();
    pc_.reset();
  }

 private:
  void tell(const Json& j) {
    std::lock_guard lock(mu_);
    if (receiver_) receiver_->writeLine(j.dump());
  }
  std::optional<Json> nextLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !receiver_) return std::nullopt;
      auto line = receiver_->readLine(left);
      if (!line) return std::nullopt;
      Json j = Json::parse(*line, nullptr, false);
      if (!j.is_discarded() && j.contains("event")) return j;
    }
  }

  std::unique_ptr<PeerFactory> factory_ = newWebRtcPeerFactory();
  std::shared_ptr<PeerConnection> pc_;
  std::mutex mu_;  // guards writes to the receiver's input
  std::optional<e2e::Child> receiver_;
  std::map<std::string, std::shared_ptr<DataStream>> streams_;
};

}  // namespace ov::testing
