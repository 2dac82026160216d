#pragma once
// The session as the attended controller sees it. App creates one session per approved request
// through a NewSessionFn, starts it, forwards the viewer's SDP answer and ICE candidates to it
// and closes it in the one ending. The session reaches back through SessionOwnerLink.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "signalling/hub.h"

namespace ov {

class AttendedSession {
 public:
  virtual ~AttendedSession() = default;
  // The owner's generation the session was created with.
  virtual std::int64_t generation() const = 0;
  // The attended start: accept the technician, fetch ICE servers, send the offer.
  virtual Error Start() = 0;
  // Ends the session; safe to call more than once and from any thread.
  virtual void Close() = 0;
  // The viewer's answer (hub call "ReceiveSdp" of kind "answer").
  virtual void HandleAnswer(std::string sdp) = 0;
  // One remote ICE candidate (hub call "ReceiveIce").
  virtual void HandleRemoteIce(std::string candidate, std::string sdpMid, int sdpMLineIndex) = 0;
};

// What a session asks of its attended owner. App implements it.
class SessionOwnerLink {
 public:
  virtual ~SessionOwnerLink() = default;
  // Whether the session may still act: current generation, not ending, within the 4 h limit
  // and within the lease that the heartbeat keeps moving on.
  virtual bool sessionAdmitted(const AttendedSession& session) = 0;
  // The session has ended or must end; `reason` is shown to the user (may be empty). Called on
  // a task of its own; the owner closes the session.
  virtual void sessionEnded(const AttendedSession& session, std::string_view reason) = 0;
  // A short notice for the window (shown in the request line).
  virtual void sessionNotice(std::string_view text) = 0;
};

// Creates a session without any network activity.
struct NewSessionArgs {
  SessionOwnerLink* owner = nullptr;
  std::shared_ptr<Signaler> hub;  // the attended hub connection
  std::int64_t generation = 0;
  std::string technician;  // the hub's identifier of the viewer's connection
  bool allowFiles = false;
  bool allowClipboard = false;
};
using NewSessionFn = std::function<std::shared_ptr<AttendedSession>(NewSessionArgs args)>;

}  // namespace ov
