#pragma once
// Proxy selection from HTTPS_PROXY, HTTP_PROXY and NO_PROXY (and their lower-case forms): https
// requests use HTTPS_PROXY, http requests HTTP_PROXY; NO_PROXY lists hosts, domains, IP
// addresses and ranges that go direct; requests to localhost and loopback addresses never use a
// proxy.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace ov {

struct ProxyEnvironment {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
  static ProxyEnvironment fromProcess();
};

// The proxy URL for a request to `target`, or nothing for a direct connection. A proxy value
// without a scheme means http://.
Result<std::optional<Url>> proxyFor(const Url& target, const ProxyEnvironment& env);

}  // namespace ov
