#pragma once
// The installed host's REST calls: register, heartbeat and TURN credentials. Each blocks until
// its exchange ends (the HTTPS client's limits apply) and keeps no state; none retries.

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "frame/http_client.h"
#include "platform/places.h"
#include "session/session.h"
#include "unattended/settings.h"

namespace ov {

struct RegisterResponse {
  std::string uniqueId;
  std::string refreshToken;
};
Error fromJson(const json::Object& obj, RegisterResponse& out);

inline constexpr std::string_view kInvalidDeviceId = "registration returned an invalid device ID";

// A machine fingerprint: "VLW7-" and 16 upper-case hex digits from the random source.
std::string newFingerprint();

// The base address without trailing "/" followed by `path`.
std::string endpointUrl(std::string_view base, std::string_view path);

class Registration {
 public:
  Registration(const HttpClient& http, const Places& places) : http_(http), places_(places) {}

  // An empty token leaves the "refreshToken" key out (first install).
  Result<RegisterResponse> registerHost(std::string_view base, std::string_view fingerprint,
                                        std::string_view refreshToken,
                                        std::stop_token stop = {}) const;
  // The answer's status code; only a transport failure is an error.
  Result<int> sendHeartbeat(const HostSettings& settings, std::stop_token stop = {}) const;
  Result<TurnConfigResponse> hostTurnConfig(std::string_view base, std::string_view uniqueId,
                                            std::string_view refreshToken,
                                            std::stop_token stop = {}) const;

  // The request bodies, in their fixed key order.
  std::string registerBody(std::string_view fingerprint, std::string_view refreshToken) const;
  std::string heartbeatBody(const HostSettings& settings) const;
  static std::string turnBody(std::string_view uniqueId, std::string_view refreshToken);

 private:
  Result<HttpResponse> post(const std::string& url, std::string body, std::stop_token stop) const;
  const HttpClient& http_;
  const Places& places_;
};

}  // namespace ov
