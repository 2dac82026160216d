/*
 * Builds the JSON bodies for the host's three server calls, posts them and turns the answers into
 * checked results. Each call joins the base address and a fixed path, makes its body and goes
 * through the same post helper. Registration and TURN credentials require status 200 and decode
 * the first JSON value of the body, while a heartbeat hands the status back for the caller to
 * judge. Nothing is stored here: a caller that wants to keep the ID and token from a registration
 * has to save them.
 */
#include "unattended/registration.h"

#include <cctype>
#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "frame/config.h"

namespace ov {
Error fromJson(const json::Object& obj, RegisterResponse& out) {
  if (Error e = obj.get("uniqueId", out.uniqueId)) return e;
  return obj.get("refreshToken", out.refreshToken);
}

namespace {

// Decodes the first JSON value of a body; what follows it is not read.
template <class T>
Result<T> decodeFirstValue(std::string_view body) {
  // The scan starts at 0, so the end offset is also the length of the value: {"a":1} followed by
  // other text gives 7, and only those 7 bytes are parsed.
  auto end = json::scanValue(body, 0);
  if (!end) return end.error();
  return json::parse<T>(body.substr(0, *end));
}

}  // namespace

std::string newFingerprint() {
  std::string hex = randomHex(8);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : hex)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "VLW7-" + hex;
}

std::string endpointUrl(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string Registration::registerBody(std::string_view fingerprint,
                                       std::string_view refreshToken) const {
  // OrderedJson keeps insertion order, so the order of these assignments is the key order on the
  // wire.
  json::OrderedJson j = json::OrderedJson::object();
  j["hostVersion"] = kVersion;
  j["machineFingerprint"] = fingerprint;
  j["machineName"] = places_.hostName();
  j["osVersion"] = places_.osDescription();
  if (!refreshToken.empty()) j["refreshToken"] = refreshToken;
  return json::dump(j);
}

std::string Registration::heartbeatBody(const HostSettings& settings) const {
  json::OrderedJson j = json::OrderedJson::object();
  j["hostVersion"] = kVersion;
  j["machineName"] = places_.hostName();
  j["osVersion"] = places_.osDescription();
  j["refreshToken"] = settings.refreshToken;
  j["uniqueId"] = settings.uniqueId;
  return json::dump(j);
}

std::string Registration::turnBody(std::string_view uniqueId, std::string_view refreshToken) {
  json::OrderedJson j = json::OrderedJson::object();
  j["refreshToken"] = refreshToken;
  j["uniqueId"] = uniqueId;
  return json::dump(j);
}

Result<HttpResponse> Registration::post(const std::string& url, std::string body,
                                        std::stop_token stop) const {
  HttpRequest request{.method = "POST",
                      .url = url,
                      .body = std::move(body),
                      .headers = {{"Content-Type", "application/json"}}};
  // No deadline is set for this request here; a caller that wants to give up early uses the stop
  // token.
  return http_.send(request, std::chrono::steady_clock::time_point::max(), stop);
}

Result<RegisterResponse> Registration::registerHost(std::string_view base,
                                                    std::string_view fingerprint,
                                                    std::string_view refreshToken,
                                                    std::stop_token stop) const {
  auto response =
      post(endpointUrl(base, "/api/hosts/register"), registerBody(fingerprint, refreshToken), stop);
  if (!response) return response.error();
  // Only 200 counts as success; a 201 or 204 is reported as a failure too.
  if (response->status != 200) {
    // At most 300 bytes of the body go into the message, so a long error page cannot flood it. A
    // shorter body is taken whole.
    std::string_view head = std::string_view(response->body).substr(0, 300);
    return errorf("registration failed: %s %s", response->statusText, trimSpace(head));
  }
  auto answer = decodeFirstValue<RegisterResponse>(response->body);
  if (!answer) return answer.error();
  // The 9-byte ID and non-empty token are also what parseSettings demands, so an answer accepted
  // here will not be refused for these two fields when the saved settings are loaded.
  if (answer->uniqueId.size() != 9 || answer->refreshToken.empty()) {
    return Error(std::string(kInvalidDeviceId));
  }
  return answer;
}

// A 401 or 500 comes back as a plain value, so a result without an error does not mean that the
// server accepted the heartbeat.
Result<int> Registration::sendHeartbeat(const HostSettings& settings, std::stop_token stop) const {
  auto response =
      post(endpointUrl(settings.serverUrl, "/api/hosts/heartbeat"), heartbeatBody(settings), stop);
  if (!response) return response.error();
  return response->status;
}

Result<TurnConfigResponse> Registration::hostTurnConfig(std::string_view base,
                                                        std::string_view uniqueId,
                                                        std::string_view refreshToken,
                                                        std::stop_token stop) const {
  auto response = post(endpointUrl(base, "/api/hosts/turn-credentials"),
                       turnBody(uniqueId, refreshToken), stop);
  if (!response) return response.error();
  // The message carries the status text only; unlike in registerHost, the body is left out.
  if (response->status != 200) return Error("TURN credentials: " + response->statusText);
  return decodeFirstValue<TurnConfigResponse>(response->body);
}

}  // namespace ov
