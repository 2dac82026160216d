#include "attended/session_bridge.h"

#include <mutex>

#include "clipboard/clipboard_sync.h"
#include "screen/screen.h"
#include "session/held_input.h"
#include "session/input.h"
#include "session/session.h"
#include "transfer/files.h"

namespace ov {
namespace {

// One session's input side: what it holds down and the dispatch that needs the shown display.
struct InputServices {
  std::unique_ptr<HeldInput> held;
  std::unique_ptr<InputDispatch> dispatch;
};

// Gives App its view of a Session and gives the Session its owner. The Session holds it weakly
// and calls it only until its Close has returned; App closes every session it lets go of, so
// the App this refers to outlives every call.
class BridgedSession final : public AttendedSession, public SessionOwner {
 public:
  BridgedSession(SessionOwnerLink& owner, std::int64_t generation)
      : owner_(owner), generation_(generation) {}
  // A session let go of without Close would live on in its own tasks (its readers hold it)
  // and keep streaming; closing it here ends them.
  ~BridgedSession() override {
    if (session_) session_->Close();
  }

  void attach(std::shared_ptr<Session> session) { session_ = std::move(session); }

  std::int64_t generation() const override { return generation_; }
  Error Start() override { return session_->Start(); }
  void Close() override { session_->Close(); }
  void HandleAnswer(std::string sdp) override { session_->HandleAnswer(sdp); }
  void HandleRemoteIce(std::string candidate, std::string sdpMid, int sdpMLineIndex) override {
    session_->HandleRemoteIce(candidate, sdpMid, sdpMLineIndex);
  }

  bool sessionAdmitted(const Session&) override { return owner_.sessionAdmitted(*this); }
  void sessionEnded(Session&, const std::string& reason) override {
    owner_.sessionEnded(*this, reason);
  }
  void sessionNotice(const std::string& text) override { owner_.sessionNotice(text); }

 private:
  SessionOwnerLink& owner_;
  const std::int64_t generation_;
  std::shared_ptr<Session> session_;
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

SessionOptions sessionOptions(const SessionBackends& backends,
                              const std::shared_ptr<InputServices>& input) {
  SessionOptions options;
  auto wire = std::make_shared<CopiedFilesWire>();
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

}  // namespace

NewSessionFn realSessionFactory(SessionBackends backends) {
  return [backends](NewSessionArgs args) -> std::shared_ptr<AttendedSession> {
    if (!backends.peers || !args.owner) return nullptr;
    auto bridged = std::make_shared<BridgedSession>(*args.owner, args.generation);
    auto input = std::make_shared<InputServices>();
    std::shared_ptr<Session> session =
        NewSession(std::weak_ptr<SessionOwner>(bridged), args.hub, args.generation, args.technician,
                   args.allowFiles, args.allowClipboard, sessionOptions(backends, input));
    if (!session) return nullptr;
    bridged->attach(std::move(session));
    return bridged;
  };
}

}  // namespace ov
