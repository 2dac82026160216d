#include "session/backends.h"

#include "clipboard/clipboard_sync.h"
#include "screen/screen.h"
#include "session/held_input.h"
#include "session/input.h"
#include "transfer/files.h"

namespace ov {
namespace {

// One session's input side: what it holds down and the dispatch that needs the shown display.
struct InputServices {
  std::unique_ptr<HeldInput> held;
  std::unique_ptr<InputDispatch> dispatch;
};

}  // namespace

SessionOptions sessionOptionsFor(const SessionBackends& backends) {
  auto input = std::make_shared<InputServices>();
  SessionOptions options;
  options.peers = backends.peers;
  if (backends.injector) {
    input->held = std::make_unique<HeldInput>(*backends.injector);
    options.input = [input](const Envelope& envelope) {
      if (input->dispatch) input->dispatch->handle(envelope);
    };
    options.releaseInput = [input] { input->held->End(); };
  }
  if (std::shared_ptr<Clipboard> clipboard = backends.clipboard) {
    options.clipboard = [clipboard](const SessionLink& link, bool allowClip, bool allowFiles) {
      return std::make_unique<ClipboardSync>(clipboard, link, allowClip, allowFiles);
    };
  }
  Desktop* desktop = backends.desktop;
  InputInjector* injector = backends.injector;
  options.screen = [desktop, injector, input](const SessionLink& link) {
    std::unique_ptr<ScreenService> screen;
    if (desktop) screen = NewScreen(link, *desktop);
    // Input follows the display being shown, so it is built with the screen.
    if (injector) {
      input->dispatch =
          std::make_unique<InputDispatch>(*injector, screen.get(), *input->held, link.admitted);
    }
    return screen;
  };
  if (const Places* places = backends.places) {
    options.files = [places](const SessionLink& link) -> std::shared_ptr<FilesService> {
      transfer::TransfersOptions files;
      files.link = link;
      files.drives = [places] { return places->drives(); };
      files.defaultUploadDir = [places] { return places->uploadsDir(); };
      return transfer::Transfers::create(std::move(files));
    };
  }
  return options;
}

}  // namespace ov
