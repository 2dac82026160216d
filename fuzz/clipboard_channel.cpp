// The "clipboard" channel from the viewer: whole texts and chunked ones (Base64 chunks of a
// JSON record, reassembled) written to an in-memory clipboard. The input is a sequence of
// messages, one a line; the checks: what lands on the clipboard is valid UTF-8 without a NUL.

#include <cstdint>
#include <memory>

#include "base/utf8.h"
#include "clipboard/clipboard_sync.h"
#include "fuzz_support.h"
#include "platform/fake/fake_clipboard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace ov;
  auto clipboard = std::make_shared<FakeClipboard>();
  SessionLink link;
  link.admitted = [] { return true; };
  link.allowClip = true;
  {
    ClipboardSync sync(clipboard, link, /*allowClip=*/true, /*allowFiles=*/false);
    for (std::string_view message : ov::fuzz::lines(ov::fuzz::asText(data, size)))
      sync.Handle(message);
  }
  if (auto text = clipboard->text()) {
    OV_FUZZ_EXPECT(utf8Valid(*text));
    OV_FUZZ_EXPECT(text->find('\0') == std::string::npos);
  }
  return 0;
}
