#pragma once
// The two long-lived controllers that start-up creates and binds the window's callbacks to.
// The attended one is App (support code), the unattended one HostMode (installed host).

#include "base/sync.h"

namespace ov {

class AttendedController {
 public:
  virtual ~AttendedController() = default;
  virtual void Start() = 0;    // "Get support code", or a second instance's request
  virtual void Approve() = 0;  // "Allow screen sharing and control"
  virtual void Decline() = 0;
  virtual void End() = 0;  // "End session"
  // Quitting: ends what runs and destroys the window (at once when idle).
  virtual void Close() = 0;
  // The desktop is gone (the X server went away) and the process is about to end: tells the
  // server that the session and the code are over, within `limit`, without waiting on any part
  // that uses the desktop. Returns once told (or at the limit).
  virtual void Abandon(Duration limit) = 0;
};

class UnattendedController {
 public:
  virtual ~UnattendedController() = default;
  virtual void Init() = 0;
  virtual void InstallOrSave() = 0;
  virtual void Uninstall() = 0;
  virtual void EndSession() = 0;  // "Disconnect"
  virtual void halt() = 0;        // stops presence and any unattended session
  virtual bool installed() const = 0;
};

}  // namespace ov
