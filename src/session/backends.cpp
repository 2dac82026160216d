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

// One session's copied-file sharing between its clipboard and transfer services: what the
// clipboard announces and the transfer service serves, and the transfer service that fetches
// the viewer's files (made first; the clipboard service holds it weakly).
struct CopiedFilesWire {
  std::shared_ptr<transfer::AnnouncedFiles> announced =
      std::make_shared<transfer::AnnouncedFiles>();
  std::weak_ptr<transfer::Transfers> transfers;
};

ClipboardFileSharing copiedFileSharing(const CopiedFilesWire& wire) {
  ClipboardFileSharing sharing;
  if (wire.transfers.expired()) return sharing;
  sharing.announced = wire.announced;
  sharing.fetch = [weak = wire.transfers](std::stop_token cancel,
                                          const transfer::ClipboardFileRequest& request) {
    std::shared_ptr<transfer::Transfers> t = weak.lock();
    if (!t) return transfer::sessionEndedError();
    return t->fetchClipboardFile(cancel, request);
  };
  return sharing;
}

}  // namespace

SessionOptions sessionOptionsFor(const SessionBackends& backends) {
  auto input = std::make_shared<InputServices>();
  auto wire = std::make_shared<CopiedFilesWire>();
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
    options.clipboard = [clipboard, wire](const SessionLink& link, bool allowClip,
                                          bool allowFiles) {
      return std::make_unique<ClipboardSync>(clipboard, link, allowClip, allowFiles,
                                             ClipboardTiming{}, copiedFileSharing(*wire));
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
    options.files = [places, wire](const SessionLink& link) -> std::shared_ptr<FilesService> {
      transfer::TransfersOptions files;
      files.link = link;
      files.drives = [places] { return places->drives(); };
      files.defaultUploadDir = [places] { return places->uploadsDir(); };
      files.announced = wire->announced;
      auto t = transfer::Transfers::create(std::move(files));
      wire->transfers = t;
      return t;
    };
  }
  return options;
}

}  // namespace ov
