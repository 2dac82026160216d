// Downloads from the host: the checks, a hash pass, the header, then chunks under a window of
// acknowledgements and the channel's buffered mark.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "transfer/files.h"
#include "transfer/internal.h"

namespace ov::transfer {
namespace {

// Closes the file on every way out.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) close(fd);
  }
};

// Reads until `want` bytes are in `buf` or the file ends; -1 on a read error.
ssize_t readFull(int fd, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The size of a chunk message: the header of the envelope, the Base64 text and the id.
size_t chunkMessageBytes(size_t dataBytes, const std::string& id) {
  return (dataBytes + 2) / 3 * 4 + id.size() * 2 + 160;
}

}  // namespace

bool Transfers::waitForAck(Outgoing& out, int& inFlight) {
  const std::stop_token cancelled = out.stop.get_token();
  const auto deadline = now() + opt_.ackWait;
  for (;;) {
    if (cancelled.stop_requested()) return false;
    const auto left = deadline - now();
    if (left <= Duration::zero()) return false;
    if (out.acks.popFor(std::min<Duration>(left, opt_.pollSlice), cancelled)) {
      inFlight -= 1;
      return true;
    }
  }
}

Transfers::Drain Transfers::waitForRoom(Outgoing& out, size_t messageBytes) {
  const std::stop_token cancelled = out.stop.get_token();
  const auto deadline = now() + opt_.drainWait;
  for (;;) {
    size_t buffered = 0;
    {
      std::shared_ptr<const void> hold;
      if (!holdSession(hold)) return Drain::kCancelled;
      if (opt_.link.files) buffered = opt_.link.files->buffered();
    }
    if (messageBytes + buffered <= kBufferedHighMark) return Drain::kOk;
    if (now() > deadline) return Drain::kTimedOut;
    if (!sleepFor(cancelled, opt_.drainPoll)) return Drain::kCancelled;
  }
}

void Transfers::download(const std::string& requestId, const std::string& remotePath,
                         bool /*supportsChunkCompression: every chunk goes uncompressed*/) {
  if (requestId.empty() || requestId.size() > kMaxIdBytes) return;
  const std::string notFound = std::string(texts::kNotFound) + lastElement(remotePath);

  // Only a regular file is opened, so opening a device (a serial line, a tape) or a FIFO never
  // has a side effect: the path is resolved and looked at first (on a helper, within the disk
  // limit), the cap is checked, and the open takes no link and must find the same file.
  FileCloser file;
  if (remotePath.find('\0') != std::string::npos) return sendError(requestId, notFound);
  std::optional<Looked> looked = lookWithin(remotePath, opt_.diskAnswerLimit, true);
  if (!looked) return sendError(requestId, texts::kNoAnswer);
  if (looked->error != 0 || !S_ISREG(looked->st.st_mode)) return sendError(requestId, notFound);
  if (looked->st.st_size > kMaxFileBytes)
    return sendError(requestId, format(texts::kSizeLimit, kMaxFileMegabytes));
  file.fd =
      open(looked->resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_dev != looked->st.st_dev || st.st_ino != looked->st.st_ino || isPrivate(file.fd)) {
    sendError(requestId, notFound);
    return;
  }
  const int flags = fcntl(file.fd, F_GETFL);
  if (flags >= 0) (void)fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  const std::int64_t size = st.st_size;
  if (size > kMaxFileBytes) {
    sendError(requestId, format(texts::kSizeLimit, kMaxFileMegabytes));
    return;
  }

  auto out = std::make_shared<Outgoing>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (out_.size() >= static_cast<size_t>(kMaxDownloads) || out_.count(requestId) != 0) {
      out.reset();
    } else {
      out_.emplace(requestId, out);
    }
  }
  if (!out) {
    sendError(requestId, texts::kTooManyDownloads);
    return;
  }
  struct Unregister {
    Transfers& t;
    const std::string& id;
    const std::shared_ptr<Outgoing>& out;
    ~Unregister() {
      out->stop.request_stop();
      std::lock_guard lock(t.mu_);
      if (auto it = t.out_.find(id); it != t.out_.end() && it->second == out) t.out_.erase(it);
    }
  } unregister{*this, requestId, out};
  const std::stop_token cancelled = out->stop.get_token();

  std::string buf(kDownloadChunkBytes, '\0');
  Sha256 hashPass;
  std::int64_t hashed = 0;
  for (;;) {
    if (cancelled.stop_requested()) return;
    const size_t want = static_cast<size_t>(
        std::min<std::int64_t>(kDownloadChunkBytes, kMaxFileBytes + 1 - hashed));
    if (want == 0) break;
    ssize_t n = readFull(file.fd, buf.data(), want);
    if (n < 0) {
      sendError(requestId, texts::kReadFailed);
      return;
    }
    if (n == 0) break;
    hashPass.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    hashed += n;
  }
  const Digest digest = hashPass.finish();
  if (hashed != size || lseek(file.fd, 0, SEEK_SET) != 0) {
    sendError(requestId, texts::kReadFailed);
    return;
  }

  const std::int64_t chunkBytes = static_cast<std::int64_t>(kDownloadChunkBytes);
  const std::int64_t totalChunks = std::max<std::int64_t>(1, (size + chunkBytes - 1) / chunkBytes);
  FileTransferHeader header;
  header.transferId = requestId;
  header.fileName = lastElement(remotePath);
  header.totalBytes = size;
  header.totalChunks = totalChunks;
  header.sha256 = upperHex(digest);
  send(msg::kFileTransferHeader, toJson(header));

  // The bytes sent are hashed again: a file that changed since the hash pass fails before its
  // last chunk leaves, so the viewer never completes a file that differs from the header.
  Sha256 sendPass;
  std::int64_t sent = 0;
  int inFlight = 0;
  for (std::int64_t index = 0; index < totalChunks; ++index) {
    while (inFlight >= kDownloadWindow) {
      if (!waitForAck(*out, inFlight)) {
        sendError(requestId, texts::kCancelledOrTimedOut);
        return;
      }
    }
    // Never more than the header promised, even when the file grew.
    const auto want = static_cast<size_t>(std::min<std::int64_t>(chunkBytes, size - sent));
    ssize_t n = readFull(file.fd, buf.data(), want);
    if (n < 0 || static_cast<size_t>(n) != want) {
      sendError(requestId, texts::kReadFailed);
      return;
    }
    std::string_view bytes(buf.data(), want);
    sendPass.update(bytes);
    sent += n;
    if (index == totalChunks - 1 && !constantTimeEqual(sendPass.finish(), digest)) {
      sendError(requestId, texts::kReadFailed);
      return;
    }
    if (!admitted() || cancelled.stop_requested()) return;
    switch (waitForRoom(*out, chunkMessageBytes(want, requestId))) {
      case Drain::kOk:
        break;
      case Drain::kCancelled:
        return;
      case Drain::kTimedOut:
        sendError(requestId, texts::kCancelledOrTimedOut);
        return;
    }
    FileTransferChunk chunk{requestId, index, base64Encode(bytes), false};
    send(msg::kFileTransferChunk, toJson(chunk));
    inFlight += 1;
  }
  while (inFlight > 0) {
    if (!waitForAck(*out, inFlight)) return;
  }
  logf("file sent: %s", remotePath);
  if (opt_.link.activity) opt_.link.activity->fileSent(remotePath, size);
}

}  // namespace ov::transfer
