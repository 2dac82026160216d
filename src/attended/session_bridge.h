#pragma once
// The real remote session behind App's session seam: a Session with screen streaming and input
// injection on this desktop.

#include <memory>

#include "attended/session_seam.h"
#include "session/backends.h"

namespace ov {

// The factory App calls when a request was allowed. The backends outlive every session.
NewSessionFn realSessionFactory(SessionBackends backends);

}  // namespace ov
