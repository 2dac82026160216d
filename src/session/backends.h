#pragma once
// What a real session runs on this desktop: the WebRTC engine, screen capture, input injection,
// the places for file transfer and the program's one clipboard. Both controllers build their
// sessions from the same backends.

#include <memory>

#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/input_injector.h"
#include "platform/peer.h"
#include "platform/places.h"
#include "session/session.h"

namespace ov {

struct SessionBackends {
  PeerFactory* peers = nullptr;       // required
  Desktop* desktop = nullptr;         // no screen streaming without it
  InputInjector* injector = nullptr;  // no input injection without it
  const Places* places = nullptr;     // no file transfer without it
  // The program's one clipboard; no clipboard sharing without it.
  std::shared_ptr<Clipboard> clipboard;
};

// The services of one session made from `backends`, which outlive every session.
SessionOptions sessionOptionsFor(const SessionBackends& backends);

}  // namespace ov
