// The "input" channel as the session dispatches it: pointer, wheel, key and text payloads
// injected through the held-input record into an in-memory injector, display choice and frame
// acknowledgements handed to a screen service. The input is a sequence of (code, payload) pairs;
// the code byte picks one of the channel's codes or, for any other value, the whole message is
// read as an envelope.

#include <cstdint>

#include "fuzz_support.h"
#include "platform/fake/fake_input.h"
#include "session/held_input.h"
#include "session/input.h"

namespace {

using namespace ov;

class StillScreen : public ScreenService {
 public:
  void Start() override {}
  void Stop() override {}
  void SendMonitorList() override {}
  void Select(int index) override { OV_FUZZ_EXPECT(index >= 0); }
  void Repair() override {}
  void Ack(std::int32_t) override {}
  Monitor ActiveBounds() const override { return Monitor{-1280, 0, 1280, 1024, "left", false}; }
};

constexpr std::int64_t kCodes[] = {
    msg::kInputMouseMove, msg::kInputMouseButton, msg::kInputMouseScroll, msg::kInputKeyEvent,
    msg::kMonitorSelect,  msg::kFrameAck,         msg::kInputText};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FakeInputInjector injector;
  auto own = std::make_shared<FakeOwnWindows>();
  own->addOwnWindow(-100, 0, 200, 200);
  StillScreen screen;
  HeldInput held(injector);
  InputDispatch dispatch(injector, own, &screen, held);
  for (int i = 0; i < 32 && in.remaining_bytes() > 0; ++i) {
    const auto pick = in.ConsumeIntegral<std::uint8_t>();
    std::string payload = in.ConsumeRandomLengthString(2048);
    if (pick < std::size(kCodes) * 32) {
      dispatch.handle(Envelope{kCodes[pick % std::size(kCodes)], std::move(payload)});
    } else if (auto envelope = decodeEnvelope(payload)) {
      dispatch.handle(*envelope);
    }
  }
  held.End();
  OV_FUZZ_EXPECT(held.down().empty() && held.buttons().empty());
  return 0;
}
