/*
 * Joins a Session, an authentication gate and the registration client into one unattended session.
 * Starting goes through the gate, which receives hooks to check admission, fetch relay settings
 * and start WebRTC. Password responses also go to the gate, while answers and ICE candidates go
 * straight to the Session. Events from the Session travel back through the wrapper to the owner.
 */
#include "unattended/live_session.h"

namespace ov {
namespace {

// Gives HostMode its view of a Session and the Session its owner. The Session holds it weakly
// and calls it only until its Close has returned; HostMode closes every session it lets go of.
class LiveSession final : public UnattendedSession, public SessionOwner {
 public:
  LiveSession(UnattendedOwner& owner, std::string technician)
      : owner_(owner), technician_(std::move(technician)) {}
  // Close can run a second time here after an explicit call, so it has to stay repeatable.
  ~LiveSession() override { Close(); }

  // Separate from the constructor because the Session needs a weak pointer to this object first.
  // Must run before any start or handler call, since those use the members unchecked.
  void attach(std::shared_ptr<Session> session, std::unique_ptr<UnattendedGate> gate,
              const Registration& registration) {
    session_ = std::move(session);
    gate_ = std::move(gate);
    registration_ = &registration;
  }

  const std::string& technician() const override { return technician_; }

  Error StartUnattended(const UnattendedStartArgs& args) override {
    UnattendedHooks hooks;
    // The hooks capture a bare this, so they are valid only while this object lives.
    hooks.admitted = [this] { return session_->admitted(); };
    hooks.turnConfig = [this](const UnattendedStartArgs& a) {
      return registration_->hostTurnConfig(a.serverUrl, a.uniqueId, a.refreshToken);
    };
    hooks.startWebRTC = [this](const TurnConfigResponse& turn) {
      return session_->startWebRTC(turn.iceServers, turn.iceTransportPolicy);
    };
    return gate_->Start(args, hooks);
  }
  void HandleAuthResponse(std::string response) override {
    gate_->HandleAuthResponse(std::move(response));
  }
  void HandleAnswer(std::string sdp) override { session_->HandleAnswer(sdp); }
  void HandleRemoteIce(std::string candidate, std::string sdpMid, int sdpMLineIndex) override {
    session_->HandleRemoteIce(candidate, sdpMid, sdpMLineIndex);
  }
  void Close() override {
    // Both are still null when the factory drops the object before attach, and the destructor
    // comes through here.
    if (session_) session_->Close();
    if (gate_) gate_->Stop();
  }

  // The lease is checked here, on the gate's clock, beside the owner's own rule.
  bool sessionAdmitted(const Session&) override {
    // A lapsed lease refuses at once, without asking the owner.
    return gate_->leaseHolds() && owner_.sessionAdmitted(*this);
  }
  void sessionEnded(Session&, const std::string& reason) override {
    owner_.sessionEnded(*this, reason);
  }
  void sessionNotice(const std::string& text) override { owner_.sessionNotice(text); }

 private:
  UnattendedOwner& owner_;
  const std::string technician_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<UnattendedGate> gate_;
  const Registration* registration_ = nullptr;
};

}  // namespace

NewUnattendedSessionFn liveUnattendedSessions(SessionBackends backends,
                                              const Registration& registration,
                                              UnattendedTimings timings) {
  return [backends, &registration,
          timings](NewUnattendedArgs args) -> std::shared_ptr<UnattendedSession> {
    if (!backends.peers || !args.owner || !args.hub) return nullptr;
    auto live = std::make_shared<LiveSession>(*args.owner, args.technician);
    // The weak pointer avoids an ownership cycle, as the wrapper holds the Session strongly.
    std::shared_ptr<Session> session =
        NewSession(std::weak_ptr<SessionOwner>(live), args.hub, 0, args.technician,
                   /*allowFiles=*/true, /*allowClip=*/true, sessionOptionsFor(backends));
    if (!session) return nullptr;
    session->setAttended(false);
    // Built before the move below, which leaves session empty.
    auto gate = std::make_unique<UnattendedGate>(args.hub, args.technician, session->done(),
                                                 timings, args.pause);
    live->attach(std::move(session), std::move(gate), registration);
    return live;
  };
}

}  // namespace ov
