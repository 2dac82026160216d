#pragma once
// The real remote session behind App's session seam: a Session with screen streaming and input
// injection on this desktop.

#include <memory>

#include "attended/session_seam.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/input_injector.h"
#include "platform/peer.h"
#include "platform/places.h"

namespace ov {

struct SessionBackends {
  PeerFactory* peers = nullptr;       // required
  Desktop* desktop = nullptr;         // no screen streaming without it
  InputInjector* injector = nullptr;  // no input injection without it
  const Places* places = nullptr;     // no file transfer without it
  // The program's one clipboard; no clipboard sharing without it.
  std::shared_ptr<Clipboard> clipboard;
};

// The factory App calls when a request was allowed. The backends outlive every session.
NewSessionFn realSessionFactory(SessionBackends backends);

}  // namespace ov
