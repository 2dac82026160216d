#pragma once
// What mutter's own remote-desktop and screen-cast interfaces answer, read into plain values.
// Every field is checked for its type first: a reply that lacks one or carries it with another
// type is an error naming it.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/wayland/portal_answers.h"

typedef struct _GVariant GVariant;

namespace ov {

// A monitor that shows part of the desktop: its connector (what RecordMonitor names) and whether
// it is the primary one.
struct MutterMonitor {
  std::string connector;
  bool primary = false;
};

// The monitors in DisplayConfig.GetCurrentState's reply, from its logical monitors, in their
// order. Errors: not the reply's type, a logical monitor with no monitor, no monitor at all.
Result<std::vector<MutterMonitor>> mutterMonitors(GVariant* state);

// A stream's place and size in the desktop's logical space, from its Parameters (a{sv}:
// "position" (ii), "size" (ii)). Errors: a field missing or of another type, a size of nothing.
Result<PortalStream> mutterStreamPlace(GVariant* parameters);

// The PipeWire node in PipeWireStreamAdded's parameters ((u)).
Result<std::uint32_t> mutterStreamNode(GVariant* parameters);

// The object path in a (o) reply (CreateSession, RecordMonitor); `what` names it in the error.
Result<std::string> mutterObjectPath(GVariant* reply, const char* what);

// The text in a Properties.Get reply ((v) holding s), such as the SessionId.
Result<std::string> mutterStringProperty(GVariant* reply, const char* what);

}  // namespace ov
