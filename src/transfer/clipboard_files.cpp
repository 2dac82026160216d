// Copied files over the "files" channel: the host's announced files served as downloads, and the
// technician's copied files asked for one at a time and matched to the uploads that answer.

#include "base/log.h"
#include "base/text.h"
#include "transfer/files.h"
#include "transfer/internal.h"

namespace ov::transfer {

const Error& sessionEndedError() {
  static const Error kEnded("session ended");
  return kEnded;
}

// ---- the host's announcement ----

void AnnouncedFiles::publish(std::string manifestId, std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  id_ = std::move(manifestId);
  paths_ = std::move(paths);
}

std::optional<std::string> AnnouncedFiles::withdraw() {
  std::lock_guard lock(mu_);
  std::optional<std::string> id = std::move(id_);
  id_.reset();
  paths_.clear();
  return id;
}

std::optional<std::string> AnnouncedFiles::file(std::string_view manifestId,
                                                std::int64_t index) const {
  std::lock_guard lock(mu_);
  if (!id_ || *id_ != manifestId) return std::nullopt;
  if (index < 0 || static_cast<std::uint64_t>(index) >= paths_.size()) return std::nullopt;
  const std::string& path = paths_[static_cast<size_t>(index)];
  if (path.empty()) return std::nullopt;  // a folder
  return path;
}

void Transfers::serveClipboardFetch(const std::string& requestId, const std::string& manifestId,
                                    std::int64_t entryIndex, bool supportsChunkCompression) {
  std::optional<std::string> path;
  if (opt_.announced) path = opt_.announced->file(manifestId, entryIndex);
  if (!path) {
    sendError(requestId, texts::kClipboardChanged);
    return;
  }
  download(requestId, *path, supportsChunkCompression);
}

// ---- the technician's files ----

Error Transfers::fetchClipboardFile(std::stop_token cancel, const ClipboardFileRequest& request) {
  auto outcome = std::make_shared<BoundedQueue<Error>>(1);
  auto fetch = std::make_shared<ClipFetch>();
  fetch->folder = request.folder;
  fetch->fileName = request.fileName;
  fetch->size = request.size;
  // Only the first outcome counts; later ones find the queue full.
  fetch->resolve = [outcome](const Error& result) { (void)outcome->tryPush(result); };

  const std::string id = randomHex(16);
  {
    std::lock_guard lock(mu_);
    if (closed_) return sessionEndedError();
    fetches_.emplace(id, fetch);
  }
  // The entry goes on every way out; an upload that claimed it keeps running until it ends.
  struct Forget {
    Transfers& t;
    const std::string& id;
    ~Forget() {
      std::lock_guard lock(t.mu_);
      t.fetches_.erase(id);
    }
  } forget{*this, id};

  json::OrderedJson ask;
  ask["RequestId"] = id;
  ask["ManifestId"] = request.manifestId;
  ask["EntryIndex"] = request.entryIndex;
  ask["SupportsChunkCompression"] = true;
  // The wait counts from before the request leaves, so an answer can never predate it.
  const auto start = now();
  send(msg::kClipboardFilesFetchRequest, ask);

  auto nextLook = start + opt_.fetchTick;
  for (;;) {
    if (std::optional<Error> result = outcome->popFor(opt_.pollSlice, cancel)) return *result;
    if (stop_.raised()) return sessionEndedError();
    if (cancel.stop_requested()) {
      drop(id);
      send(msg::kFileTransferCancel, transferIdJson(id));
      return Error("cancelled");
    }
    if (now() < nextLook) continue;
    nextLook += opt_.fetchTick;
    bool started = false;
    {
      std::lock_guard lock(mu_);
      started = fetch->started;
    }
    // Once an upload has begun, the janitor ends it if it stalls.
    if (!started && now() - start > opt_.fetchStartLimit)
      return Error("the technician's viewer did not send " + request.fileName);
  }
}

}  // namespace ov::transfer
