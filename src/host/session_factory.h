#pragma once
// What a real session runs on this desktop: the WebRTC engine, screen capture, input injection,
// the places for file transfer and the program's one clipboard. Both controllers make their
// sessions from the same backends, through the one factory below.

#include <memory>

#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/input_injector.h"
#include "platform/own_windows.h"
#include "platform/peer.h"
#include "platform/places.h"
#include "session/history.h"
#include "session/seam.h"
#include "session/session.h"

namespace ov {

struct SessionBackends {
  PeerFactory* peers = nullptr;       // required
  Desktop* desktop = nullptr;         // no screen streaming without it
  InputInjector* injector = nullptr;  // no input injection without it
  const Places* places = nullptr;     // no file transfer without it
  // The program's one clipboard; no clipboard sharing without it.
  std::shared_ptr<Clipboard> clipboard;
  // The program's windows, kept out of the technician's reach; without it none is.
  std::shared_ptr<OwnWindows> ownWindows;
  // Where each session's record goes when it ends; none: no history is kept.
  std::shared_ptr<const history::HistoryFile> history;
};

// The services bundle of one session made from `backends`, which outlive every session, within
// what the desktop granted (`link.desktop`): no input service when it granted the picture only,
// no clipboard service without its clipboard.
SessionServices servicesFor(const SessionBackends& backends, const SessionLink& link);

// Makes real sessions on `backends`, which outlive every session; none without an engine or an
// owner. Each session opens the desktop once it may show the screen and closes it when it ends.
NewSessionFn sessionFactory(SessionBackends backends);

}  // namespace ov
