#pragma once
// How a controller (the attended or the unattended mode) meets its sessions: the session as the
// controller holds it, the one interface a session reaches its controller through, the gate an
// unattended session opens first, and the one way a session is made.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signalling/hub.h"

namespace ov {

struct TurnConfigResponse;

// One remote session, as its controller holds it. The controller forwards the viewer's
// signalling to it and closes it in its one ending.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  // The controller's generation the session was made with.
  virtual std::int64_t generation() const = 0;
  // The hub's identifier of the viewer's connection.
  virtual const std::string& technician() const = 0;
  // Attended: accept the technician, fetch the ICE servers, send the offer. With a gate: the
  // gate's checks, then the relay credentials and the offer. An error ends the session.
  virtual Error Start() = 0;
  // The viewer's answer (hub call "ReceiveSdp" of kind "answer").
  virtual void HandleAnswer(std::string sdp) = 0;
  // One remote ICE candidate (hub call "ReceiveIce").
  virtual void HandleRemoteIce(std::string candidate, std::string sdpMid, int sdpMLineIndex) = 0;
  // The viewer's answer to the password challenge; ignored without a gate.
  virtual void HandleAuthResponse(std::string response) = 0;
  // Ends the session; safe to call more than once and from any thread.
  virtual void Close() = 0;
  // Whether copy and paste runs: its owner allowed it and the desktop granted a clipboard.
  // Settled once Start has returned; false before.
  virtual bool sharesClipboard() const = 0;
  // Why the session ends, for the person's history; the first reason given is kept. Called by
  // the controller before Close.
  virtual void noteEnding(std::string_view /*reason*/) {}
};

// What a session asks of its controller. The session holds it weakly and calls it only until
// its Close has returned.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // Whether the session may still act: still the controller's current, permitted session.
  virtual bool sessionAdmitted(const RemoteSession& session) = 0;
  // The session has ended or must end; `reason` is shown to the user (may be empty). Called on
  // a task of its own; the controller closes the session.
  virtual void sessionEnded(const RemoteSession& session, std::string_view reason) = 0;
  // A short notice for the window.
  virtual void sessionNotice(std::string_view text) = 0;
};

// What an unattended session passes before it shows the screen (the server's lease, the
// password) and what limits it while it runs (the lease).
class SessionGate {
 public:
  struct Hooks {
    std::function<bool()> admitted;  // the session's own admitted(), the gate included
    std::function<Error(const TurnConfigResponse& turn)> startWebRTC;
  };
  virtual ~SessionGate() = default;
  // The whole unattended start; an error ends the session.
  virtual Error Open(const Hooks& hooks) = 0;
  // Hands the viewer's response to a waiting Open without blocking.
  virtual void HandleAuthResponse(std::string response) = 0;
  // Whether the gate still lets the session act.
  virtual bool holds() const = 0;
  // Ends the gate's tasks and waits for them; idempotent.
  virtual void Stop() = 0;
};

// Makes a session without any network activity.
struct NewSessionArgs {
  std::weak_ptr<SessionOwner> owner;
  std::shared_ptr<Signaler> hub;  // the controller's hub connection
  std::int64_t generation = 0;
  std::string technician;
  bool allowFiles = false;
  bool allowClipboard = false;
  std::shared_ptr<SessionGate> gate;  // unattended; none for an attended session
  // The technician's signed-in account as the person saw it (attended), for the history; empty:
  // the viewer's identifier stands for it.
  std::string account;
};
using NewSessionFn = std::function<std::shared_ptr<RemoteSession>(NewSessionArgs args)>;

// A handle that lends `owner` to sessions: they hold it weakly, and it lives as long as the
// handle. The owner lets go of the handle once it has closed every session.
inline std::shared_ptr<SessionOwner> lendOwner(SessionOwner& owner) {
  return std::shared_ptr<SessionOwner>(&owner, [](SessionOwner*) {});
}

}  // namespace ov
