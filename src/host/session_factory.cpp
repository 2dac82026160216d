#include "host/session_factory.h"

#include <cstdlib>

#include "clipboard/clipboard_sync.h"
#include "screen/screen.h"
#include "session/held_input.h"
#include "session/input.h"
#include "transfer/files.h"

namespace ov {
namespace {

// One session's input: what it holds down for the technician and the dispatch that follows the
// display being shown.
class DesktopInput final : public InputService {
 public:
  DesktopInput(InputInjector& injector, std::shared_ptr<OwnWindows> own, ScreenService* screen,
               std::function<bool()> admitted)
      : held_(injector), dispatch_(injector, std::move(own), screen, held_, std::move(admitted)) {}
  void Handle(const Envelope& envelope) override { dispatch_.handle(envelope); }
  void Release() override { held_.End(); }

 private:
  HeldInput held_;
  InputDispatch dispatch_;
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

SessionServices servicesFor(const SessionBackends& backends, const SessionLink& link) {
  SessionServices services;
  if (backends.desktop) {
    ScreenOptions options;
    const char* trace = std::getenv("OV_SCREEN_TRACE");
    options.trace = trace && *trace;
    options.refineChanges = true;
    services.screen = NewScreen(link, *backends.desktop, options);
  }
  // Input follows the display being shown, so it is made after the screen.
  // A view-only grant gets no input service: the viewer's input goes nowhere.
  if (backends.injector && link.desktop.control()) {
    services.input = std::make_unique<DesktopInput>(*backends.injector, backends.ownWindows,
                                                    services.screen.get(), link.admitted);
  }
  // The transfer service is made first: the clipboard service fetches copied files through it.
  CopiedFilesWire wire;
  if (const Places* places = backends.places) {
    transfer::TransfersOptions files;
    files.link = link;
    files.drives = [places] { return places->drives(); };
    files.defaultUploadDir = [places] { return places->uploadsDir(); };
    files.privateFolders = [places] { return places->privateFolders(); };
    files.announced = wire.announced;
    auto transfers = transfer::Transfers::create(std::move(files));
    wire.transfers = transfers;
    services.files = std::move(transfers);
  }
  if (backends.clipboard && link.desktop.clipboard) {
    services.clipboard =
        std::make_unique<ClipboardSync>(backends.clipboard, link, link.allowClip, link.allowFiles,
                                        ClipboardTiming{}, copiedFileSharing(wire));
  }
  return services;
}

NewSessionFn sessionFactory(SessionBackends backends) {
  return [backends](NewSessionArgs args) -> std::shared_ptr<RemoteSession> {
    if (!backends.peers || args.owner.expired()) return nullptr;
    SessionOptions options;
    options.peers = backends.peers;
    options.history = backends.history;
    options.services = [backends](const SessionLink& link) { return servicesFor(backends, link); };
    if (Desktop* desktop = backends.desktop) {
      const bool input = backends.injector != nullptr;
      options.openDesktop = [desktop, input](DesktopRequest request) {
        request.input = input;
        return desktop->open(std::move(request));
      };
      options.closeDesktop = [desktop](const DesktopGrant& grant) { desktop->close(grant); };
    }
    return NewSession(std::move(args), std::move(options));
  };
}

}  // namespace ov
