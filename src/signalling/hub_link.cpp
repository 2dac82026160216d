/*
 * Forwards the connection calls to the shared Hub held by the link, and makes the function that
 * dials one. That function keeps its own address and options but only a reference to the HTTP
 * client.
 */
#include "signalling/hub_link.h"

namespace ov {

Error HubLink::Send(std::string_view method, HubArgs args) {
  return hub_->Send(method, std::move(args));
}

Result<json::RawJson> HubLink::InvokeTimeoutRaw(Duration limit, std::string_view method,
                                                HubArgs args) {
  return hub_->InvokeTimeoutRaw(limit, method, std::move(args));
}

void HubLink::On(std::string_view method, HubHandler handler) {
  hub_->On(method, std::move(handler));
}

void HubLink::OnClose(std::function<void(const Error&)> fn) {
  hub_->OnClose(std::move(fn));
}

const Signal& HubLink::Done() const {
  return hub_->Done();
}

void HubLink::Close() {
  hub_->Close();
}

DialFn hubDialer(std::string serverAddress, const HttpClient& http, HubOptions options) {
  return [serverAddress = std::move(serverAddress), &http, options](
             Clock::time_point deadline,
             std::stop_token stop) -> Result<std::shared_ptr<HubConnection>> {
    auto hub = DialHub(deadline, std::move(stop), serverAddress, http, options);
    // A failed dial returns here, before a HubLink exists, so the forwarding calls can use hub_
    // without a check.
    if (!hub) return hub.error();
    return std::shared_ptr<HubConnection>(std::make_shared<HubLink>(std::move(*hub)));
  };
}

}  // namespace ov
