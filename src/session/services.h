#pragma once
// What a session reaches its services through, so that each service can be built and tested on
// its own and the session plugs in whichever are present.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "session/dchan.h"

namespace ov {

// A display's rectangle in root-window pixels, with its name and primary flag.
struct Monitor {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::string name;
  bool primary = false;
};

// The screen streaming service of one session.
class ScreenService {
 public:
  virtual ~ScreenService() = default;
  // Starts the capture loop once ("input" opened).
  virtual void Start() = 0;
  // Stops the loop and waits for it; idempotent.
  virtual void Stop() = 0;
  // Sends the display list on "ack".
  virtual void SendMonitorList() = 0;
  // Shows display `index` when it exists.
  virtual void Select(int index) = 0;
  // The next frame repaints the whole display.
  virtual void Repair() = 0;
  // The viewer acknowledged frame `sequence`.
  virtual void Ack(std::int32_t sequence) = 0;
  // The display being shown.
  virtual Monitor ActiveBounds() const = 0;
};

// The clipboard service of one session.
class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  // The "clipboard" channel opened: starts watching the clipboard, once.
  virtual void Start() = 0;
  // Ends every task and wait of the service and returns when they have ended; idempotent.
  virtual void Stop() = 0;
  // One message from the "clipboard" channel, on its reader.
  virtual void Handle(std::string_view message) = 0;
};

// What a service may ask of its session.
struct SessionLink {
  std::function<bool()> admitted;  // services act and send only while this is true
  Dchan* input = nullptr;
  Dchan* clipboard = nullptr;
  Dchan* files = nullptr;
  Dchan* ack = nullptr;
};

}  // namespace ov
