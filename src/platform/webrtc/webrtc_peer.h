#pragma once
// The WebRTC engine on libwebrtc (Debian's libtgowt): each peer connection gets its own
// engine threads and factory, with exactly one video codec (H.264, send only), tuned SCTP
// buffers and loopback candidates allowed.

#include <memory>

#include "platform/peer.h"

namespace ov {

std::unique_ptr<PeerFactory> newWebRtcPeerFactory();

}  // namespace ov
