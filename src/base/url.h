#pragma once
// URL parsing in the common web form scheme://[user@]host[:port]/path?query#fragment.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov {

struct Url {
  std::string scheme;    // as written
  std::string userinfo;  // without '@'
  std::string host;      // host with port, as written ("[::1]:8080", "example.com")
  std::string path;
  std::string rawQuery;  // without '?'
  std::string fragment;  // without '#'
  bool hasAuthority = false;

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port text, empty when none.
  std::string port() const;
  std::string toString() const;
};

// Parses an absolute or relative URL. Refuses control characters, a bad scheme, a bad port and
// unbalanced IPv6 brackets.
Result<Url> parseUrl(std::string_view text);

// Query-component encoding: unreserved characters stay, a blank becomes '+', the rest %XX.
std::string queryEscape(std::string_view text);

}  // namespace ov
