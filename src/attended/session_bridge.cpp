#include "attended/session_bridge.h"

#include <mutex>

#include "session/session.h"

namespace ov {
namespace {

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

}  // namespace

NewSessionFn realSessionFactory(SessionBackends backends) {
  return [backends](NewSessionArgs args) -> std::shared_ptr<AttendedSession> {
    if (!backends.peers || !args.owner) return nullptr;
    auto bridged = std::make_shared<BridgedSession>(*args.owner, args.generation);
    std::shared_ptr<Session> session =
        NewSession(std::weak_ptr<SessionOwner>(bridged), args.hub, args.generation, args.technician,
                   args.allowFiles, args.allowClipboard, sessionOptionsFor(backends));
    if (!session) return nullptr;
    bridged->attach(std::move(session));
    return bridged;
  };
}

}  // namespace ov
