#pragma once
// The running transfers as the service keeps them (shared by its source files only).

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/sync.h"
#include "transfer/files.h"

namespace ov::transfer {

// One upload in progress.
struct Transfers::Incoming {
  FileTransferHeader header;       // as accepted (for a fetch: Overwrite forced on)
  std::optional<Digest> expected;  // the header's SHA-256, decoded
  std::string dir;                 // the destination folder, cleaned
  int dirFd = -1;                  // that folder, held open: the folder checked is the one written
  std::string staging;             // the staging file's name inside `dir`
  std::shared_ptr<ClipFetch> fetch;  // the clipboard fetch it answers, if any
  Clock::time_point last;            // header or last stored chunk; guarded by Transfers::mu_

  // Guards fd, busy and dropped. Never held across file input or output: a write stuck on a
  // dead disk must not hold whoever drops the upload (Close, the janitor, a cancel).
  std::mutex fileMu;
  int fd = -1;
  bool busy = false;     // the read task is writing or finishing; it closes and deletes if dropped
  bool dropped = false;  // closed and deleted, or to be by the busy task; never written again
  // Only the read task touches these (chunks and the finish run there, one at a time).
  Sha256 hash;
  Digest digest{};  // the whole file's, once finish has checked it
  std::int64_t next = 0;
  std::int64_t received = 0;

  Incoming() = default;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();
};

// One download in progress.
struct Transfers::Outgoing {
  std::stop_source stop;                       // cancels the download
  BoundedQueue<std::int64_t> acks{kAckQueue};  // acknowledged chunk indices
};

}  // namespace ov::transfer
