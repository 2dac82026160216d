/*
 * Connects hub events to one hand-driven session. Request ids go into a queue for the test to
 * take, while SDP answers and ICE candidates go straight to the current session. Handlers and
 * owner share one state object, whose mutex guards the session pointer.
 */
#include "hub_relay.h"

#include <cstdint>
#include <vector>

#include "base/json.h"

namespace ov::e2e {

std::shared_ptr<Session> HubRelay::State::current() const {
  // The pointer is copied under the lock, so calls into the session run without holding it.
  std::lock_guard lock(mu);
  return session;
}

HubRelay::HubRelay(Hub& hub) {
  hub.On("VelloqRequested", [state = state_](const std::vector<json::RawJson>& args) -> Error {
    if (args.empty()) return Error("no request");
    auto info = json::Object::parse(args[0].text);
    if (!info) return info.error();
    std::string id;
    if (Error e = info->get("requestId", id)) return e;
    state->requests.tryPush(id);
    return {};
  });
  hub.On("ReceiveSdp", [state = state_](const std::vector<json::RawJson>& args) -> Error {
    std::string kind, sdp;
    if (args.size() < 3) return Error("short ReceiveSdp");
    if (Error e = json::decode(args[1].text, kind)) return e;
    if (Error e = json::decode(args[2].text, sdp)) return e;
    // Other kinds, or an answer before a session is set, are dropped without an error.
    if (auto s = state->current(); s && kind == "answer") s->HandleAnswer(sdp);
    return {};
  });
  hub.On("ReceiveIce", [state = state_](const std::vector<json::RawJson>& args) -> Error {
    std::string candidate, mid;
    std::int64_t index = 0;
    if (args.size() < 4) return Error("short ReceiveIce");
    if (Error e = json::decode(args[1].text, candidate)) return e;
    if (Error e = json::decode(args[2].text, mid)) return e;
    if (Error e = json::decode(args[3].text, index)) return e;
    if (auto s = state->current()) s->HandleRemoteIce(candidate, mid, index);
    return {};
  });
}

void HubRelay::setSession(std::shared_ptr<Session> session) {
  std::lock_guard lock(state_->mu);
  state_->session = std::move(session);
}

std::shared_ptr<Session> HubRelay::session() const {
  return state_->current();
}

}  // namespace ov::e2e
