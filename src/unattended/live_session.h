#pragma once
// The real unattended session: a Session on this desktop with clipboard and files allowed, the
// unattended gate in front of it, and REST for the relay credentials.

#include "session/backends.h"
#include "unattended/registration.h"
#include "unattended/unattended_session.h"

namespace ov {

// `backends` and `registration` outlive every session.
NewUnattendedSessionFn liveUnattendedSessions(SessionBackends backends,
                                              const Registration& registration,
                                              UnattendedTimings timings = {});

}  // namespace ov
