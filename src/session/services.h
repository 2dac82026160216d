#pragma once
// What a session reaches its services through, so that each service can be built and tested on
// its own and the session plugs in whichever are present.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "session/dchan.h"
#include "session/history.h"
#include "session/protocol.h"

namespace ov {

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

// The file-transfer service of one session: the "files" channel's handler.
class FilesService {
 public:
  virtual ~FilesService() = default;
  // One whole message from the "files" channel, on that channel's reader.
  virtual void Handle(std::string_view message) = 0;
  // Ends the service's waits and drops its unfinished uploads; idempotent.
  virtual void Close() = 0;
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

// The input service of one session: what the viewer's input events inject on this desktop.
class InputService {
 public:
  virtual ~InputService() = default;
  // One envelope of the "input" channel, on that channel's reader.
  virtual void Handle(const Envelope& envelope) = 0;
  // Lets go of every key and button held on the technician's behalf and refuses any input after
  // it; idempotent.
  virtual void Release() = 0;
};

// An input service from two functions (either may be empty).
std::unique_ptr<InputService> inputFrom(std::function<void(const Envelope&)> handle,
                                        std::function<void()> release = {});

// Everything a session runs besides its connection, made once for each session from its link
// and owned by it. A service left out is not offered: its messages are dropped and the host
// configuration says so.
struct SessionServices {
  std::unique_ptr<ScreenService> screen;
  std::unique_ptr<InputService> input;
  std::unique_ptr<ClipboardService> clipboard;
  std::shared_ptr<FilesService> files;  // its tasks may share it
};

// What a service may ask of its session.
struct SessionLink {
  std::function<bool()> admitted;                  // services act and send only while this is true
  bool allowFiles = false;                         // the technician may browse and move files
  bool allowClip = false;                          // the technician may use the clipboard
  std::function<void(const std::string&)> notice;  // a short line in the host's window
  // What moved in this session, for the person's history (none in tests that do not look).
  std::shared_ptr<history::SessionActivity> activity;
  // What the desktop granted this session (everything where it asks nobody).
  DesktopGrant desktop{true, true, true, 0};
  // The session itself: a task of a service locks it while it uses the channels below, so that
  // they outlive the use (empty when the channels are not owned by a session, as in tests).
  std::weak_ptr<const void> owner;
  Dchan* input = nullptr;
  Dchan* clipboard = nullptr;
  Dchan* files = nullptr;
  Dchan* ack = nullptr;
};

}  // namespace ov
