#include "transfer/files.h"

#include <unistd.h>

#include <climits>

#include "base/format.h"
#include "base/log.h"
#include "transfer/internal.h"

namespace ov::transfer {
namespace {

// A payload that fails to decode yields nothing, so a half-filled record never reaches a handler
// and dispatch ignores the message without a reply.
template <class T>
std::optional<T> decodePayload(const std::string& payload) {
  T out{};
  if (json::decode(payload, out)) return std::nullopt;
  return out;
}

}  // namespace

std::shared_ptr<Transfers> Transfers::create(TransfersOptions options) {
  // The constructor is private, which rules out make_shared. The janitor's lambda keeps its own
  // reference, so the service cannot be destroyed while the janitor runs.
  std::shared_ptr<Transfers> t(new Transfers(std::move(options)));
  spawnDetached("upload janitor", [t] { t->janitor(); });
  return t;
}

// The time source is read from opt_, not from the moved-from parameter; this relies on opt_ being
// declared before time_.
Transfers::Transfers(TransfersOptions options)
    : opt_(std::move(options)), time_(opt_.time ? *opt_.time : systemTime()) {}

Transfers::~Transfers() = default;

// A link without an admitted callback counts as not admitted, so nothing is sent.
bool Transfers::admitted() const {
  return opt_.link.admitted && opt_.link.admitted();
}

bool Transfers::stillServing() const {
  return !stop_.raised() && admitted();
}

Clock::time_point Transfers::now() const {
  return time_.now();
}

bool Transfers::holdSession(std::shared_ptr<const void>& hold) const {
  const std::weak_ptr<const void>& owner = opt_.link.owner;
  const std::weak_ptr<const void> none;
  // Ownership comparison tells a pointer that was never set from one that expired: the first
  // equals an empty weak_ptr and passes with an empty hold, the second does not and fails at
  // lock().
  if (!owner.owner_before(none) && !none.owner_before(owner)) return true;  // never set
  hold = owner.lock();
  return hold != nullptr;
}

void Transfers::send(std::int64_t type, const json::OrderedJson& payload) {
  // Lives until the function returns, so the session's owner cannot go away in the middle of
  // files->send.
  std::shared_ptr<const void> hold;
  if (!holdSession(hold) || !admitted() || opt_.link.files == nullptr) return;
  (void)opt_.link.files->send(wrap(type, payload));
}

void Transfers::sendError(const std::string& id, std::string_view reason) {
  send(msg::kFileTransferError, toJson(FileTransferError{id, std::string(reason)}));
}

// ---- dispatch ----

void Transfers::Handle(std::string_view message) {
  if (!opt_.link.allowFiles) return;
  auto env = decodeEnvelope(message);
  if (!env || !acceptedOn(ChannelKind::kFiles, env->type)) return;
  dispatch(*env);
}

void Transfers::dispatch(const Envelope& env) {
  switch (env.type) {
    case msg::kFileTransferHeader:
      if (auto h = decodePayload<FileTransferHeader>(env.payload)) {
        const std::string id = h->transferId;
        const std::string name = h->fileName;
        if (Error e = begin(std::move(*h))) {
          logf("upload %q rejected: %v", name, e);
          sendError(id, e.message());
          resolveFetch(id, e);
        }
      }
      break;
    case msg::kFileTransferChunk:
      if (auto c = decodePayload<FileTransferChunk>(env.payload)) chunk(*c);
      break;
    case msg::kFileTransferAck:
      if (auto a = decodePayload<FileTransferAck>(env.payload)) {
        std::shared_ptr<Outgoing> out;
        {
          std::lock_guard lock(mu_);
          if (auto it = out_.find(a->transferId); it != out_.end()) out = it->second;
        }
        if (out) (void)out->acks.tryPush(a->chunkIndex);
      }
      break;
    case msg::kFileTransferError:
    case msg::kFileTransferCancel:
      if (auto e = decodePayload<FileTransferError>(env.payload)) {
        if (!e->reason.empty()) resolveFetch(e->transferId, Error(e->reason));
        cancel(e->transferId);
      }
      break;
    case msg::kFileBrowseRequest:
      if (auto r = decodePayload<FileBrowseRequest>(env.payload))
        queueBrowse(r->requestId, r->path);
      break;
    case msg::kFileDriveListRequest:
      if (auto r = decodePayload<FileDriveListRequest>(env.payload)) {
        send(msg::kFileDriveListResponse, driveListJson(r->requestId, listDrives()));
      }
      break;
    case msg::kFileDownloadRequest:
      if (auto r = decodePayload<FileDownloadRequest>(env.payload)) {
        queueDownload(r->requestId, r->remotePath, r->supportsChunkCompression);
      }
      break;
    case msg::kClipboardFilesFetchRequest:
      if (auto r = decodePayload<ClipboardFilesFetchRequest>(env.payload)) {
        if (!opt_.link.allowClip || r->requestId.empty() || r->requestId.size() > kMaxIdBytes)
          return;
        queueClipboardFetch(r->requestId, r->manifestId, r->entryIndex,
                            r->supportsChunkCompression);
      }
      break;
    case msg::kFileResumeQuery:
      if (auto q = decodePayload<FileResumeQuery>(env.payload)) {
        send(msg::kFileResumeState, nothingToResumeJson(*q));
      }
      break;
    default:
      break;
  }
}

// ---- the work lanes ----

void Transfers::queueBrowse(const std::string& requestId, const std::string& path) {
  const bool queued = browseLane_.submit(
      [self = shared_from_this(), requestId, path] { self->browse(requestId, path); });
  if (queued) return;
  // Refused in the listing's own form, so the viewer shows it where the folder would be.
  FileBrowseResponse r;
  r.requestId = requestId;
  r.path = path;
  r.entries.emplace();
  r.error = std::string(texts::kBusy);
  send(msg::kFileBrowseResponse, toJson(r));
}

void Transfers::queueDownload(const std::string& requestId, const std::string& remotePath,
                              bool supportsChunkCompression) {
  if (requestId.empty() || requestId.size() > kMaxIdBytes) return;
  bool full = false;
  {
    // Four running, or this identifier running, are refused at once as before; a request that
    // waits behind others is checked again when its turn comes.
    std::lock_guard lock(mu_);
    full = out_.size() >= static_cast<size_t>(kMaxDownloads) || out_.count(requestId) != 0;
  }
  const bool queued = !full && downloadLane_.submit([self = shared_from_this(), requestId,
                                                     remotePath, supportsChunkCompression] {
    self->download(requestId, remotePath, supportsChunkCompression);
  });
  if (!queued) sendError(requestId, texts::kTooManyDownloads);
}

void Transfers::queueClipboardFetch(const std::string& requestId, const std::string& manifestId,
                                    std::int64_t entryIndex, bool supportsChunkCompression) {
  const bool queued = downloadLane_.submit(
      [self = shared_from_this(), requestId, manifestId, entryIndex, supportsChunkCompression] {
        self->serveClipboardFetch(requestId, manifestId, entryIndex, supportsChunkCompression);
      });
  if (!queued) sendError(requestId, texts::kTooManyDownloads);
}

size_t Transfers::requestsPending() const {
  return browseLane_.pending() + downloadLane_.pending();
}

void Transfers::cancel(const std::string& transferId) {
  drop(transferId);
  std::shared_ptr<Outgoing> out;
  {
    std::lock_guard lock(mu_);
    if (auto it = out_.find(transferId); it != out_.end()) out = it->second;
  }
  // Requested outside mu_ because request_stop runs registered callbacks on this thread, and one
  // that took mu_ would deadlock.
  if (out) out->stop.request_stop();
}

void Transfers::Close() {
  if (!stop_.raise()) return;
  std::vector<std::string> uploads;
  std::vector<std::shared_ptr<Outgoing>> downloads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [id, up] : in_)
      uploads.push_back(id);
    for (const auto& [id, out] : out_)
      downloads.push_back(out);
  }
  browseLane_.close();
  downloadLane_.close();
  for (const auto& out : downloads)
    out->stop.request_stop();
  for (const auto& id : uploads)
    drop(id);
}

size_t Transfers::uploadsRunning() const {
  std::lock_guard lock(mu_);
  return in_.size();
}

size_t Transfers::downloadsRunning() const {
  std::lock_guard lock(mu_);
  return out_.size();
}

// ---- private folders ----

bool Transfers::isPrivate(int fd) const {
  return opt_.privateFolders && insideAnyFolder(fd, opt_.privateFolders());
}

// ---- drives ----

std::vector<std::string> Transfers::listDrives() const {
  if (!opt_.drives) return {};
  return opt_.drives();
}

// ---- clipboard fetches ----

Result<std::shared_ptr<ClipFetch>> Transfers::claimFetch(const FileTransferHeader& header) {
  std::lock_guard lock(mu_);
  auto it = fetches_.find(header.transferId);
  // A null pointer is a success here: the header belongs to an ordinary upload, not to a fetch.
  if (it == fetches_.end()) return std::shared_ptr<ClipFetch>();
  const auto& fetch = it->second;
  // The upload must match what was asked for: a fetch of 10 bytes refuses a header announcing 12.
  // Testing and setting `started` under the same lock lets just one header claim the fetch.
  if (fetch->started || fetch->fileName != header.fileName || fetch->size != header.totalBytes)
    return Error(std::string(texts::kCopiedFileChanged));
  fetch->started = true;
  return fetch;
}

bool Transfers::resolveFetch(const std::string& transferId, const Error& result) {
  std::shared_ptr<ClipFetch> fetch;
  {
    std::lock_guard lock(mu_);
    auto it = fetches_.find(transferId);
    if (it == fetches_.end()) return false;
    fetch = it->second;
    // Erasing under the lock decides races: of two threads resolving the same identifier, the
    // second finds nothing and returns false, so the callback runs once.
    fetches_.erase(it);
  }
  if (fetch->resolve) fetch->resolve(result);
  return true;
}

}  // namespace ov::transfer
