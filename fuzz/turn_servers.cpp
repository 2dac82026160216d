// The TURN/ICE server list the server hands out (hub call or REST body) and the peer settings
// made from it.

#include <cstdint>

#include "fuzz_support.h"
#include "session/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace ov;
  std::string_view text = ov::fuzz::asText(data, size);
  if (auto single = json::parse<TurnIceServer>(text)) (void)peerConfigFor({*single}, "");
  auto response = json::parse<TurnConfigResponse>(text);
  if (!response) return 0;
  PeerConfig config = peerConfigFor(response->iceServers, response->iceTransportPolicy);
  OV_FUZZ_EXPECT(config.iceServers.size() == response->iceServers.size());
  return 0;
}
