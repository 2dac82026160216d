#pragma once
// One running copy per user and display. The first copy claims; a later copy hands the first a
// request for a support code and ends.

#include <functional>

namespace ov {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // True when this process may run. False when another copy runs: it was asked for a code, or
  // could not be reached; either way this process quits silently.
  virtual bool claim() = 0;
  // Called on a task of its own each time a later copy asks for a code.
  virtual void setOnCodeRequested(std::function<void()> handler) = 0;
};

}  // namespace ov
