// Uploads to the host: the header's checks, the exclusive staging file, chunks in strict order,
// the final checks and the move into place, dropping, and the janitor.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "transfer/files.h"
#include "transfer/internal.h"

namespace ov::transfer {
namespace {

Error saveFailed() {
  return Error(std::string(texts::kSaveFailed));
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Creates `path` and its missing parents with 0700; true when it is a folder afterwards.
bool makeFolders(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The process's umask, read without changing it (another thread may be creating files).
mode_t currentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(std::string(trimSpace(line.substr(6))), nullptr, 8));
    }
  }
  return 022;
}

// Opens `dir` as a folder; -1 when it is missing or not a folder.
int openFolder(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

enum class AtTarget { kNothing, kFile, kFolderOrLink };

AtTarget lookAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return AtTarget::kNothing;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return AtTarget::kFolderOrLink;
  return AtTarget::kFile;
}

// Moves `from` to `to` inside one folder unless something exists at `to` (EEXIST then). Where
// the file system cannot rename without replacing, a hard link and an unlink do the same.
int renameNoReplace(int dirFd, const std::string& from, const std::string& to) {
  if (renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0) return errno;
  (void)unlinkat(dirFd, from.c_str(), 0);
  return 0;
}

// finish found the upload gone: the janitor, a cancel or Close took it first.
const Error& droppedMeanwhile() {
  static const Error e("upload dropped meanwhile");
  return e;
}

std::string randomPrefixed(const std::string& name) {
  return randomHex(16) + "-" + name;
}

std::string newStagingName() {
  return std::string(kStagingPrefix) + randomHex(16) + std::string(kStagingSuffix);
}

bool isStagingName(std::string_view name) {
  const size_t hexDigits = 32;
  if (name.size() != kStagingPrefix.size() + hexDigits + kStagingSuffix.size()) return false;
  if (name.substr(0, kStagingPrefix.size()) != kStagingPrefix) return false;
  if (name.substr(name.size() - kStagingSuffix.size()) != kStagingSuffix) return false;
  for (char c : name.substr(kStagingPrefix.size(), hexDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes all of `bytes`; false on a write error.
bool writeAll(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int Transfers::claimFile(Incoming& up) {
  std::lock_guard fileLock(up.fileMu);
  if (up.dropped) return -1;
  up.busy = true;
  return up.fd;
}

bool Transfers::dropped(Incoming& up) {
  std::lock_guard fileLock(up.fileMu);
  return up.dropped;
}

bool Transfers::releaseFile(Incoming& up) {
  int fd = -1;
  {
    std::lock_guard fileLock(up.fileMu);
    up.busy = false;
    if (!up.dropped) return true;
    fd = up.fd;
    up.fd = -1;
  }
  if (fd >= 0) close(fd);
  (void)unlinkat(up.dirFd, up.staging.c_str(), 0);
  return false;
}

Transfers::Incoming::~Incoming() {
  if (fd >= 0) close(fd);
  if (dirFd >= 0) close(dirFd);
}

std::string Transfers::defaultUploadDir() const {
  return opt_.defaultUploadDir ? opt_.defaultUploadDir() : std::string();
}

// ---- the header ----

Error Transfers::begin(FileTransferHeader h) {
  if (h.transferId.empty() || h.transferId.size() > kMaxIdBytes)
    return Error(std::string(texts::kInvalidHeader));
  if (h.totalBytes > kMaxFileBytes || h.totalBytes < 0)
    return Error(format(texts::kSizeLimit, kMaxFileMegabytes));
  if (h.isCompressed || h.startChunkIndex != 0 || !validFileName(h.fileName))
    return Error(std::string(texts::kInvalidHeader));

  const std::int64_t chunkBytes = static_cast<std::int64_t>(kUploadChunkBytes);
  const std::int64_t minChunks =
      std::max<std::int64_t>(1, (h.totalBytes + chunkBytes - 1) / chunkBytes);
  if (h.totalChunks < minChunks || h.totalChunks > kMaxUploadChunks ||
      h.totalChunks > std::max<std::int64_t>(h.totalBytes, 1))
    return Error(std::string(texts::kChunkCount));

  // An empty text counts as no checksum, like null.
  std::optional<Digest> expected;
  if (h.sha256 && !h.sha256->empty()) {
    expected = parseHexDigest(*h.sha256);
    if (!expected) return Error(std::string(texts::kChecksumText));
  }

  auto fetch = claimFetch(h);
  if (!fetch) return fetch.error();

  std::string dir;
  if (*fetch) {
    dir = (*fetch)->folder;
    h.overwrite = true;
    h.destinationDirectory.reset();
  } else if (h.destinationDirectory) {
    const std::string& given = *h.destinationDirectory;
    if (given.empty() || given[0] != '/' || hasNul(given))
      return Error(std::string(texts::kNotAbsolute));
    dir = cleanPath(given);
  } else {
    dir = defaultUploadDir();
    if (dir.empty() || hasNul(dir) || !makeFolders(dir)) return saveFailed();
  }

  auto up = std::make_shared<Incoming>();
  up->dirFd = openFolder(dir);
  if (up->dirFd < 0 || isPrivate(up->dirFd)) {
    return h.destinationDirectory ? Error(std::string(texts::kNoDestination)) : saveFailed();
  }
  removeLeftStaging(up->dirFd);
  up->dir = dir;
  up->expected = expected;
  up->fetch = *fetch;

  std::lock_guard lock(mu_);
  if (closed_) return saveFailed();
  if (in_.size() >= static_cast<size_t>(kMaxUploads) || in_.count(h.transferId) != 0)
    return Error(std::string(texts::kTooManyUploads));
  up->staging = newStagingName();
  up->fd = openat(up->dirFd, up->staging.c_str(),
                  O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (up->fd < 0) return saveFailed();
  up->header = std::move(h);
  up->last = now();
  in_.emplace(up->header.transferId, up);
  return {};
}

// ---- chunks ----

Result<std::string> Transfers::decodeChunk(const Incoming& up, const FileTransferChunk& c) const {
  // Base64 of 153,600 bytes is 204,800 characters: anything longer cannot fit.
  if (c.data.size() > (kUploadChunkBytes + 2) / 3 * 4) return Error("chunk too large");
  auto data = base64Decode(c.data);
  if (!data) return Error("chunk data is not base64");
  if (data->size() > kUploadChunkBytes) return Error("chunk too large");
  if (!c.isCompressed) return std::move(*data);
  if (!up.header.chunkCompression || data->empty()) return Error("unexpected compressed chunk");
  return inflateCapped(*data, kUploadChunkBytes + 1);
}

Transfers::Stored Transfers::store(const std::shared_ptr<Incoming>& shared,
                                   const FileTransferChunk& c) {
  Incoming& up = *shared;
  const int fd = claimFile(up);
  if (fd < 0) return Stored::kGone;
  const FileTransferHeader& h = up.header;
  auto bytes = decodeChunk(up, c);
  const auto n = bytes ? static_cast<std::int64_t>(bytes->size()) : 0;
  const bool emptyFile = h.totalBytes == 0 && h.totalChunks == 1;
  Stored refused = Stored::kOk;
  if (c.chunkIndex != up.next || up.next == h.totalChunks) {
    refused = Stored::kBadChunk;
  } else if (!bytes) {
    logf("upload %q chunk %d: %v", h.fileName, c.chunkIndex, bytes.error());
    refused = Stored::kBadChunk;
  } else if (n > h.totalBytes - up.received || (n == 0 && !emptyFile)) {
    refused = Stored::kBadChunk;
  }
  if (refused != Stored::kOk) return releaseFile(up) ? refused : Stored::kGone;

  // The write runs on a helper, so a disk that hangs holds only the helper: after the limit, or
  // at once when the upload is dropped or the session ends, the channel goes on; the helper lets
  // go of the file (and, the upload being dropped by then, deletes it) when the write returns.
  struct Written {
    bool ok = false;
    bool kept = false;  // the upload was still running when the write returned
  };
  auto written = std::make_shared<Written>();
  auto data = std::make_shared<std::string>(std::move(*bytes));
  const bool answered = answersWithin(
      up.dir + "/" + up.staging, opt_.diskWriteLimit,
      [shared, fd, data, written] {
        written->ok = writeAll(fd, *data);
        written->kept = releaseFile(*shared);
      },
      [this, shared] { return stillServing() && !dropped(*shared); }, opt_.pollSlice);
  if (!answered) {
    logf("upload %q: the disk did not take chunk %d in time", h.fileName, c.chunkIndex);
    return Stored::kStuck;
  }
  if (!written->kept) return Stored::kGone;
  if (!written->ok) return Stored::kWriteFailed;
  up.hash.update(*data);
  up.received += n;
  up.next += 1;
  {
    // The janitor may have taken the upload while this chunk was written: then it has
    // reported the end, and this chunk is not acknowledged.
    std::lock_guard lock(mu_);
    auto it = in_.find(h.transferId);
    if (it == in_.end() || it->second != shared) return Stored::kGone;
    up.last = now();
  }
  return up.next == h.totalChunks ? Stored::kLast : Stored::kOk;
}

void Transfers::chunk(const FileTransferChunk& c) {
  std::shared_ptr<Incoming> up;
  {
    std::lock_guard lock(mu_);
    auto it = in_.find(c.transferId);
    if (it == in_.end()) return;
    up = it->second;
  }
  switch (store(up, c)) {
    case Stored::kGone:
      return;
    case Stored::kBadChunk:
      fail(c.transferId, texts::kBadChunk);
      return;
    case Stored::kWriteFailed:
    case Stored::kStuck:
      fail(c.transferId, texts::kSaveFailed);
      return;
    case Stored::kLast:
      completeUpload(up);
      break;
    case Stored::kOk:
      break;
  }
  send(msg::kFileTransferAck, toJson(FileTransferAck{c.transferId, c.chunkIndex}));
}

void Transfers::completeUpload(const std::shared_ptr<Incoming>& up) {
  const std::string& id = up->header.transferId;
  auto path = finish(up);
  if (!path && path.error().is(droppedMeanwhile())) return;  // reported by whoever dropped it
  if (!path) {
    logf("upload %q failed: %v", up->header.fileName, path.error());
    sendError(id, path.error().message());
    resolveFetch(id, path.error());
    return;
  }
  send(msg::kFileTransferComplete, transferIdJson(id));
  if (opt_.link.activity) {
    opt_.link.activity->fileReceived(lastElement(*path), up->dir, up->received,
                                     toLowerAscii(upperHex(up->digest)));
  }
  if (!resolveFetch(id, Error())) {
    logf("file received: %s", *path);
    if (opt_.link.notice) opt_.link.notice("Received file: " + *path);
  }
}

std::shared_ptr<Transfers::Incoming> Transfers::takeUpload(
    const std::string& id, const std::shared_ptr<Incoming>& expected) {
  std::lock_guard lock(mu_);
  auto it = in_.find(id);
  if (it == in_.end() || (expected && it->second != expected)) return nullptr;
  auto up = it->second;
  in_.erase(it);
  return up;
}

Result<std::string> Transfers::finish(const std::shared_ptr<Incoming>& up) {
  if (!takeUpload(up->header.transferId, up)) return droppedMeanwhile();
  // Out of the table nobody else drops it: the file is this task's alone from here.
  int fd = -1;
  {
    std::lock_guard fileLock(up->fileMu);
    up->dropped = true;
    fd = up->fd;
    up->fd = -1;
  }
  const FileTransferHeader& h = up->header;
  struct Cleanup {
    Incoming& up;
    int& fd;
    ~Cleanup() {
      if (fd >= 0) close(fd);
      (void)unlinkat(up.dirFd, up.staging.c_str(), 0);  // gone already after a rename
    }
  } cleanup{*up, fd};

  // Stored bytes reach the disk before the name that promises them does. A flush that hangs
  // holds only its helper; a late one may meet a reused descriptor, which it merely flushes.
  auto flushed = std::make_shared<bool>(false);
  if (fd < 0 ||
      !answersWithin(
          up->dir + "/" + up->staging, opt_.diskWriteLimit,
          [fd, flushed] { *flushed = fsync(fd) == 0; }, [this] { return stillServing(); },
          opt_.pollSlice) ||
      !*flushed)
    return saveFailed();
  if (up->received != h.totalBytes) return Error(std::string(texts::kSizeMismatch));
  up->digest = up->hash.finish();
  if (up->expected && !constantTimeEqual(up->digest, *up->expected))
    return Error(std::string(texts::kChecksumMismatch));
  // The staging file is private while it grows; the stored file gets the usual rights.
  if (fchmod(fd, 0666 & ~currentUmask()) != 0) return saveFailed();

  std::string target = h.fileName;
  AtTarget at = lookAt(up->dirFd, target);
  if (at != AtTarget::kNothing && !h.overwrite) {
    target = randomPrefixed(h.fileName);
    at = lookAt(up->dirFd, target);
  }
  if (at == AtTarget::kFolderOrLink) return saveFailed();
  // The session ended while the disk was slow: nothing is moved into place any more.
  if (stop_.raised()) return droppedMeanwhile();
  if (opt_.beforeMove) opt_.beforeMove(up->dir, target);
  struct stat checked {};
  if (fstat(fd, &checked) != 0) return saveFailed();
  if (Error e = moveIntoPlace(*up, target, checked)) return e;
  (void)fsync(up->dirFd);
  return up->dir == "/" ? "/" + target : up->dir + "/" + target;
}

Error Transfers::moveIntoPlace(Incoming& up, std::string& target, const struct stat& checked) {
  const FileTransferHeader& h = up.header;
  // The old file keeps a second name until the new one is known to be the checked one, so a
  // swap can be undone.
  std::string backup;
  if (h.overwrite && lookAt(up.dirFd, target) == AtTarget::kFile) {
    backup = newStagingName();
    if (linkat(up.dirFd, target.c_str(), up.dirFd, backup.c_str(), 0) != 0) backup.clear();
  }
  struct DropBackup {
    int dirFd;
    const std::string& name;
    ~DropBackup() {
      if (!name.empty()) (void)unlinkat(dirFd, name.c_str(), 0);
    }
  } dropBackup{up.dirFd, backup};

  if (h.overwrite) {
    if (renameat(up.dirFd, up.staging.c_str(), up.dirFd, target.c_str()) != 0) return saveFailed();
  } else {
    // Without Overwrite a file that appeared since the first look is never replaced.
    int err = renameNoReplace(up.dirFd, up.staging, target);
    for (int tries = 0; err == EEXIST && tries < 3; ++tries) {
      target = randomPrefixed(h.fileName);
      err = renameNoReplace(up.dirFd, up.staging, target);
    }
    if (err != 0) return saveFailed();
  }
  // The name moved is the file that was checked, or the move is undone: something put another
  // file under the staging name after the checks.
  struct stat moved {};
  if (fstatat(up.dirFd, target.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(moved, checked))
    return {};
  logf("upload %q: the staging file was replaced before its move", h.fileName);
  if (backup.empty() || renameat(up.dirFd, backup.c_str(), up.dirFd, target.c_str()) != 0) {
    (void)unlinkat(up.dirFd, target.c_str(), 0);
  } else {
    backup.clear();  // it is the target again
  }
  return Error(std::string(texts::kChecksumMismatch));
}

void Transfers::removeLeftStaging(int dirFd) {
  struct stat folder {};
  if (fstat(dirFd, &folder) != 0) return;
  {
    std::lock_guard lock(mu_);
    if (!swept_.insert({folder.st_dev, folder.st_ino}).second) return;
  }
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return;
  }
  // A running upload touches its file at least once per idle limit, or the janitor drops it;
  // twice that leaves a margin for the janitor's own period.
  const auto cutoff = time_.wallNow() - 2 * opt_.idleLimit;
  const std::int64_t cutoffSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  while (const dirent* d = readdir(dir)) {
    if (!isStagingName(d->d_name)) continue;
    struct stat st {};
    if (fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec >= cutoffSeconds) continue;
    if (unlinkat(dirFd, d->d_name, 0) == 0) logf("removed a left staging file: %s", d->d_name);
  }
  closedir(dir);
}

// ---- dropping and the janitor ----

void Transfers::discard(Incoming& up) {
  int fd = -1;
  {
    std::lock_guard fileLock(up.fileMu);
    if (up.dropped) return;
    up.dropped = true;
    // A write in progress may be stuck on the disk: its task closes and deletes when it returns.
    if (up.busy) return;
    fd = up.fd;
    up.fd = -1;
  }
  if (fd >= 0) close(fd);
  (void)unlinkat(up.dirFd, up.staging.c_str(), 0);
}

bool Transfers::drop(const std::string& transferId) {
  auto up = takeUpload(transferId, nullptr);
  if (up) discard(*up);
  resolveFetch(transferId, Error("the transfer failed"));
  return up != nullptr;
}

void Transfers::fail(const std::string& transferId, std::string_view reason) {
  // Only the one who removed the upload reports its end, so no second 24 follows a timeout.
  if (drop(transferId)) sendError(transferId, reason);
}

void Transfers::sweepIdle() {
  std::vector<std::string> idle;
  {
    std::lock_guard lock(mu_);
    const auto t = now();
    for (const auto& [id, up] : in_)
      if (t - up->last > opt_.idleLimit) idle.push_back(id);
  }
  for (const auto& id : idle) {
    // Looked at again under the lock: a chunk or the completion may have come meanwhile, and
    // only an upload removed here is reported.
    std::shared_ptr<Incoming> up;
    {
      std::lock_guard lock(mu_);
      auto it = in_.find(id);
      if (it == in_.end() || now() - it->second->last <= opt_.idleLimit) continue;
      up = it->second;
      in_.erase(it);
    }
    discard(*up);
    resolveFetch(id, Error("the transfer failed"));
    sendError(id, texts::kTimedOut);
  }
}

void Transfers::janitor() {
  while (!stop_.waitFor(opt_.janitorPeriod))
    sweepIdle();
}

}  // namespace ov::transfer
