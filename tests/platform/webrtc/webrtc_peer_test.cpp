// The real engine, on its own: what the host's offer carries and that loopback candidates are
// gathered. Connections to real viewers are the end-to-end tests' matter.
#include "platform/webrtc/webrtc_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov {
namespace {

using namespace std::chrono_literals;

// Returns one media section of an SDP, from `start` up to the next "m=" line or the end of the
// text. The "\r\nm=" search cannot match the section's own first line, whose CRLF lies before `b`.
// Adding 2 keeps the CRLF that ends the last line, so patterns ending in "\r\n" match there too.
// Without such a section the result is empty.
std::string section(const std::string& sdp, const std::string& start) {
  size_t b = sdp.find(start);
  if (b == std::string::npos) return {};
  size_t e = sdp.find("\r\nm=", b);
  return sdp.substr(b, e == std::string::npos ? std::string::npos : e + 2 - b);
}

// Counts matches anywhere in the text, not only at line starts, and overlapping ones too, since
// the search resumes one character on.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

// The candidate callback keeps a reference to this object, so it must stay in place for as long as
// the engine may call back. `mu` guards `candidates`.
struct Offered {
  std::shared_ptr<PeerConnection> pc;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::string offer;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IceCandidate> candidates;
};

// A failed ASSERT returns from this helper only; the calling test goes on, with `offer` still
// empty.
void offer(Offered& o, PeerConfig config) {
  auto factory = newWebRtcPeerFactory();
  auto pc = factory->create(config);
  ASSERT_TRUE(pc.ok()) << pc.error().message();
  o.pc = *pc;
  Error track = o.pc->addVideoTrack(VideoTrackParams{});
  ASSERT_FALSE(track) << track.message();
  for (const char* label : {"input", "clipboard", "files", "ack"}) {
    auto ch = o.pc->createDataChannel(label);
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    EXPECT_EQ((*ch)->label(), label);
    // Nothing has connected yet, so detaching must fail with this error.
    EXPECT_EQ((*ch)->detach().error().message(), "data channel not open");
    o.channels.push_back(*ch);
  }
  // Registered before setLocalDescription, because gathering may start there and early candidates
  // would otherwise be missed.
  o.pc->onLocalCandidate([&o](const IceCandidate& c) {
    std::lock_guard lock(o.mu);
    o.candidates.push_back(c);
    o.cv.notify_all();
  });
  auto sdp = o.pc->createOffer();
  ASSERT_TRUE(sdp.ok()) << sdp.error().message();
  ASSERT_FALSE(o.pc->setLocalDescription(SdpType::kOffer, *sdp));
  // Read back from the connection, so the tests see the description it reports rather than
  // createOffer's text.
  o.offer = o.pc->localDescription();
}

TEST(WebRtcPeer, TheOfferCarriesExactlyTheScreenTrackAndTheChannels) {
  Offered o;
  offer(o, PeerConfig{});
  const std::string& sdp = o.offer;
  ASSERT_FALSE(sdp.empty());
  std::string video = section(sdp, "m=video ");
  ASSERT_FALSE(video.empty()) << sdp;
  // The CRLF right after 100 makes it the only payload type on the line.
  EXPECT_NE(video.find(" UDP/TLS/RTP/SAVPF 100\r\n"), std::string::npos) << video;
  EXPECT_NE(video.find("a=rtpmap:100 H264/90000\r\n"), std::string::npos) << video;
  EXPECT_NE(video.find("a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;"
                       "profile-level-id=42e033\r\n"),
            std::string::npos)
      << video;
  EXPECT_EQ(count(video, "a=rtpmap:"), 1u) << video;
  EXPECT_NE(video.find("a=sendonly\r\n"), std::string::npos);
  EXPECT_NE(video.find("a=msid:screen video\r\n"), std::string::npos) << video;
  std::string data = section(sdp, "m=application ");
  EXPECT_NE(data.find("UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos) << sdp;
  EXPECT_LT(sdp.find("m=video "), sdp.find("m=application "));
  // The four data channels share one application section, so with video there are two.
  EXPECT_EQ(count(sdp, "m="), 2u);
  o.pc->close();
  o.pc->close();  // idempotent
}

// Splits at CRLF without keeping it. "a\r\nb\r\n" gives "a" and "b" with no empty last entry; a
// last line lacking its CRLF is still kept.
std::vector<std::string> lines(const std::string& sdp) {
  std::vector<std::string> out;
  for (size_t b = 0; b < sdp.size();) {
    size_t e = sdp.find("\r\n", b);
    if (e == std::string::npos) e = sdp.size();
    out.push_back(sdp.substr(b, e - b));
    b = e + 2;
  }
  return out;
}

// The engine may hold the offer in another form; the description it gives back is the offer as
// made, with only what gathering adds (candidates, the default address).
TEST(WebRtcPeer, TheLocalDescriptionIsTheOfferAsMade) {
  auto factory = newWebRtcPeerFactory();
  auto pc = factory->create(PeerConfig{});
  ASSERT_TRUE(pc.ok()) << pc.error().message();
  ASSERT_FALSE((*pc)->addVideoTrack(VideoTrackParams{}));
  ASSERT_TRUE((*pc)->createDataChannel("input").ok());
  auto sdp = (*pc)->createOffer();
  ASSERT_TRUE(sdp.ok()) << sdp.error().message();
  ASSERT_FALSE((*pc)->setLocalDescription(SdpType::kOffer, *sdp));
  std::this_thread::sleep_for(200ms);  // let gathering add to the description
  const std::string shown = (*pc)->localDescription();
  std::string video = section(shown, "m=video ");
  EXPECT_NE(video.find("a=msid:screen video\r\n"), std::string::npos) << shown;
  EXPECT_EQ(count(video, " cname:"), 1u) << shown;
  EXPECT_NE(shown.find("a=msid-semantic: WMS screen\r\n"), std::string::npos) << shown;
  // Every line of the offer, in order, apart from the address lines that gathering updates.
  const std::vector<std::string> got = lines(shown), offered = lines(*sdp);
  // `at` only moves forward, so the offer's lines must appear in order, with additions allowed
  // between them. For an offer A, B and a description A, candidate, B, it goes to 1 after A, skips
  // to 2 and ends at 3.
  size_t at = 0;
  for (const std::string& line : offered) {
    if (line.starts_with("m=") || line.starts_with("c=")) continue;
    while (at < got.size() && got[at] != line)
      at++;
    ASSERT_LT(at, got.size()) << "missing or out of order: " << line << "\n" << shown;
    // Stepping past the match means a line the offer has twice must be found twice.
    at++;
  }
  // The other direction: whatever gathering did not add must come from the offer.
  for (const std::string& line : got)
    EXPECT_TRUE(line.starts_with("a=candidate:") || line.starts_with("m=") ||
                line.starts_with("c=") || line == "a=end-of-candidates" ||
                std::find(offered.begin(), offered.end(), line) != offered.end())
        << "not in the offer: " << line;
  (*pc)->close();
}

TEST(WebRtcPeer, TheVideoSectionAsksForNoRtcpFeedback) {
  Offered o;
  offer(o, PeerConfig{});
  std::string video = section(o.offer, "m=video ");
  ASSERT_FALSE(video.empty()) << o.offer;
  EXPECT_EQ(count(video, "a=rtcp-fb:"), 0u) << video;
  for (const char* kind : {"goog-remb", "transport-cc", "ccm fir", "nack"})
    EXPECT_EQ(video.find(kind), std::string::npos) << kind << "\n" << video;
  // The rest of the offer is left alone.
  EXPECT_NE(video.find("a=rtpmap:100 H264/90000\r\n"), std::string::npos) << video;
  EXPECT_NE(section(o.offer, "m=application ").find("a=sctp-port:"), std::string::npos);
  o.pc->close();
}

TEST(WebRtcPeer, LoopbackCandidatesAreGathered) {
  Offered o;
  offer(o, PeerConfig{});
  std::unique_lock lock(o.mu);
  // The predicate is tested before waiting, so candidates that came earlier count.
  bool loopback = o.cv.wait_for(lock, 10s, [&] {
    return std::any_of(o.candidates.begin(), o.candidates.end(), [](const IceCandidate& c) {
      return c.candidate.find(" 127.0.0.1 ") != std::string::npos;
    });
  });
  EXPECT_TRUE(loopback);
  // Still under the lock, as more candidates may be arriving.
  for (const auto& c : o.candidates) {
    EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
    EXPECT_TRUE(c.sdpMid.has_value());
    EXPECT_TRUE(c.sdpMLineIndex.has_value());
  }
  // Released before closing: a callback may be waiting for the mutex, and a close that waits for
  // callbacks would then never return.
  lock.unlock();
  o.pc->close();
}

TEST(WebRtcPeer, BadRemoteInputIsAnError) {
  Offered o;
  offer(o, PeerConfig{});
  EXPECT_TRUE(o.pc->setRemoteDescription(SdpType::kAnswer, "not sdp"));
  // The mid and line index are plausible, leaving the candidate text as the malformed part.
  EXPECT_TRUE(o.pc->addRemoteCandidate({"candidate:garbage", "0", 0, {}}));
  o.pc->close();
}

}  // namespace
}  // namespace ov
