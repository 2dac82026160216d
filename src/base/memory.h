#pragma once

namespace ov {

// Hands memory the allocator holds free back to the system. A session frees tens of megabytes
// (frame buffers, the connection's queues) that the allocator would otherwise keep around for
// a host that may sit idle for days.
void returnFreeMemory();

}  // namespace ov
