#pragma once
// The host's side of the hub for programs that drive one session by hand (the session end-to-end
// test, the transfer benchmark): the viewer's requests queued, its answer and candidates handed
// to the session once there is one.

#include <memory>
#include <mutex>
#include <string>

#include "base/sync.h"
#include "session/session.h"
#include "signalling/hub.h"

namespace ov::e2e {

class HubRelay {
 public:
  explicit HubRelay(Hub& hub);

  void setSession(std::shared_ptr<Session> session);
  std::shared_ptr<Session> session() const;
  // The request ids of "VelloqRequested", oldest first.
  BoundedQueue<std::string>& requests() { return state_->requests; }

 private:
  // Shared with the hub's handlers, which may outlive this object on the hub's thread.
  struct State {
    mutable std::mutex mu;  // guards session
    std::shared_ptr<Session> session;
    BoundedQueue<std::string> requests{4};
    std::shared_ptr<Session> current() const;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ov::e2e
