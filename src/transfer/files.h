#pragma once
// The file-transfer service of one session: it owns the "files" channel. Every message that
// arrives there passes through Handle; every message it sends leaves through send. It lists the
// host's drives, browses folders, answers resume queries, receives uploads and serves downloads.
//
// Life: create (the janitor starts) → Handle on the "files" reader → Close (once; the janitor
// and every download end, running uploads are dropped, waiting requests are forgotten). Browse,
// download and copied-file requests run on two small work lanes of the session (a few at once,
// a bounded number waiting, the rest refused at once); their jobs hold the service by shared
// ownership and may outlive Close; what they send afterwards is dropped because the session is
// no longer admitted.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "session/protocol.h"
#include "session/services.h"
#include "transfer/records.h"
#include "transfer/util.h"
#include "transfer/work.h"

namespace ov::transfer {

inline constexpr std::int64_t kMaxFileBytes = 104857600;  // 100 MiB, both ways
inline constexpr int kMaxFileMegabytes = 100;
inline constexpr int kMaxUploads = 4;
inline constexpr int kMaxDownloads = 4;
inline constexpr size_t kMaxIdBytes = 128;
inline constexpr size_t kUploadChunkBytes = 153600;  // before and after decompression
inline constexpr std::int64_t kMaxUploadChunks = 65536;
inline constexpr size_t kDownloadChunkBytes = 40960;
inline constexpr int kDownloadWindow = 8;
inline constexpr size_t kAckQueue = 16;
inline constexpr size_t kListingBudget = 60000;
// Browses of one session that run at once, and requests of each kind (browse; download or copied
// file) that may wait behind the running ones; more are refused at once.
inline constexpr int kBrowseWorkers = 4;
inline constexpr size_t kWaitingRequests = 64;
// Staging files are named ".rc-" + 32 hexadecimal digits + ".part".
inline constexpr std::string_view kStagingPrefix = ".rc-";
inline constexpr std::string_view kStagingSuffix = ".part";

// Reply texts the viewer shows as they are.
namespace texts {
inline constexpr std::string_view kInvalidHeader = "Invalid file transfer header.";
inline constexpr std::string_view kSizeLimit = "File exceeds the %d MB size limit.";
inline constexpr std::string_view kChunkCount = "Invalid file chunk count.";
inline constexpr std::string_view kChecksumText = "Invalid file checksum.";
inline constexpr std::string_view kCopiedFileChanged = "The copied file changed.";
inline constexpr std::string_view kNotAbsolute =
    "Upload destination must be an absolute directory.";
inline constexpr std::string_view kNoDestination =
    "The selected upload destination no longer exists.";
inline constexpr std::string_view kTooManyUploads = "Too many transfers or duplicate transfer ID.";
inline constexpr std::string_view kBadChunk = "Invalid file chunk or size limit exceeded.";
inline constexpr std::string_view kSaveFailed = "Failed to save file on host.";
inline constexpr std::string_view kSizeMismatch = "File size does not match its header.";
inline constexpr std::string_view kChecksumMismatch = "File checksum mismatch.";
inline constexpr std::string_view kTimedOut = "Transfer timed out.";
inline constexpr std::string_view kNotFound = "File not found on host: ";
inline constexpr std::string_view kTooManyDownloads = "Too many outgoing transfers.";
inline constexpr std::string_view kReadFailed = "Failed to read the file on the host.";
inline constexpr std::string_view kCancelledOrTimedOut = "Transfer cancelled or timed out.";
inline constexpr std::string_view kCutListing =
    "Only the first %d of %d items are shown in this folder.";
inline constexpr std::string_view kClipboardChanged = "The remote clipboard has changed.";
inline constexpr std::string_view kBusy =
    "The host is busy with other folder requests; try again shortly.";
inline constexpr std::string_view kNoAnswer = "The drive did not answer in time.";
}  // namespace texts

// The host's copied files as currently announced to the viewer: the manifest's identifier and,
// for each entry, the local path of a file or an empty text for a folder. The clipboard service
// publishes and withdraws; requests for the host's copied files are served from it. Safe to call
// from any thread.
class AnnouncedFiles {
 public:
  // Replaces any earlier announcement.
  void publish(std::string manifestId, std::vector<std::string> paths);
  // Forgets the announcement; its identifier, or nothing when none was current.
  std::optional<std::string> withdraw();
  // The local path of entry `index` of the current announcement `manifestId`; nothing for a
  // folder, an index outside the list or any other manifest.
  std::optional<std::string> file(std::string_view manifestId, std::int64_t index) const;

 private:
  mutable std::mutex mu_;  // guards every field below
  std::optional<std::string> id_;
  std::vector<std::string> paths_;
};

// One of the technician's copied files that the host asks for.
struct ClipboardFileRequest {
  std::string manifestId;
  std::int64_t entryIndex = 0;
  std::string folder;    // where the file goes
  std::string fileName;  // the name its upload must carry
  std::int64_t size = 0;
};

// The cause of a fetch's error when the service closed under it (the session ended).
const Error& sessionEndedError();

struct TransfersOptions {
  SessionLink link;  // admitted, permissions, the "files" channel, notices
  std::function<std::vector<std::string>()> drives;
  std::function<std::string()> defaultUploadDir;  // created with its parents when missing
  // Folders the technician can neither browse, download from nor upload into (the unattended
  // secrets); asked again for every request.
  std::function<std::vector<std::string>()> privateFolders;
  const TimeSource* time = nullptr;  // none: the system's clocks
  Duration janitorPeriod = std::chrono::seconds(10);
  Duration idleLimit = std::chrono::seconds(60);
  Duration ackWait = std::chrono::seconds(30);
  Duration drainWait = std::chrono::seconds(15);
  // How often a wait looks at the clock again, so that a clock driven by a test is followed.
  Duration pollSlice = std::chrono::milliseconds(100);
  Duration drainPoll = std::chrono::milliseconds(2);
  // Called with the final name after an upload's checks, just before it is moved into place;
  // lets tests make a file appear, or the staging file be swapped, at the last moment.
  std::function<void(const std::string& dir, const std::string& name)> beforeMove;
  // How long a browse or download waits for the file system to answer about its path (a dead
  // network mount hangs it in the kernel) before it gives up.
  Duration diskAnswerLimit = std::chrono::seconds(2);
  // How long one chunk's write (or the final flush) may take before the upload fails with the
  // save error, so a hung disk holds neither the channel nor the other uploads for longer.
  Duration diskWriteLimit = std::chrono::seconds(15);
  // What the clipboard announces; none: every request for a copied file is answered as if the
  // clipboard had changed.
  std::shared_ptr<AnnouncedFiles> announced;
  // A requested clipboard file whose upload has not begun after this long is given up; the
  // clock is looked at every `fetchTick`.
  Duration fetchStartLimit = std::chrono::seconds(60);
  Duration fetchTick = std::chrono::seconds(2);
};

// A request of the host for one of the technician's copied files, waiting for its upload. The
// clipboard file sharing fills the table; this service only matches and resolves entries.
struct ClipFetch {
  std::string folder;    // where the file goes
  std::string fileName;  // the name it must arrive under
  std::int64_t size = 0;
  bool started = false;                       // guarded by Transfers::mu_
  std::function<void(const Error&)> resolve;  // called once, outside every lock
};

class Transfers final : public FilesService, public std::enable_shared_from_this<Transfers> {
 public:
  // Makes the empty tables and starts the janitor.
  static std::shared_ptr<Transfers> create(TransfersOptions options);
  ~Transfers() override;
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  void Handle(std::string_view message) override;
  void Close() override;

  // Wraps and sends on "files" while the session is admitted; send errors are ignored.
  void send(std::int64_t type, const json::OrderedJson& payload);
  // Drops the upload with this identifier and cancels the download with it.
  void cancel(const std::string& transferId);
  std::vector<std::string> listDrives() const;
  void browse(const std::string& requestId, const std::string& path);

  // Uploads.
  Error begin(FileTransferHeader header);
  void chunk(const FileTransferChunk& chunk);
  // Forgets an upload and deletes its staging file; true when it was running.
  bool drop(const std::string& transferId);
  void fail(const std::string& transferId, std::string_view reason);
  // One pass of the janitor: drops the uploads idle for longer than the limit.
  void sweepIdle();
  std::string defaultUploadDir() const;
  // True when the open file or folder `fd` lies in one of the private folders.
  bool isPrivate(int fd) const;

  // Runs one download to its end (on the caller's task).
  void download(const std::string& requestId, const std::string& remotePath,
                bool supportsChunkCompression);

  // Asks the viewer for one of its copied files (type 45) and waits for the upload that answers
  // it: success, the upload's or the viewer's error, "the technician's viewer did not send
  // <name>" when no upload begins in time, sessionEndedError() when the
  // service closes, or "cancelled" (the viewer is told with type 25) when `cancel` is requested.
  Error fetchClipboardFile(std::stop_token cancel, const ClipboardFileRequest& request);
  // Answers a type 45 from the viewer with a download of the announced file, or with "The
  // remote clipboard has changed." (on the caller's task).
  void serveClipboardFetch(const std::string& requestId, const std::string& manifestId,
                           std::int64_t entryIndex, bool supportsChunkCompression);

  // Clipboard fetches: the matching fetch for an upload's header, nothing, or an error.
  Result<std::shared_ptr<ClipFetch>> claimFetch(const FileTransferHeader& header);
  // Hands `result` to a fetch waiting on the identifier; true when there was one.
  bool resolveFetch(const std::string& transferId, const Error& result);

  // Counts for tests and diagnostics.
  size_t uploadsRunning() const;
  size_t downloadsRunning() const;
  // Browse, download and copied-file requests running or waiting.
  size_t requestsPending() const;

 private:
  struct Incoming;
  struct Outgoing;
  enum class Stored { kOk, kLast, kGone, kBadChunk, kWriteFailed, kStuck };

  explicit Transfers(TransfersOptions options);
  bool admitted() const;
  // Not closed and the session still admitted: a wait on the disk gives up once this is false,
  // so the session's ending, which waits for the channel's handlers, is not held by a hung disk.
  bool stillServing() const;
  // Holds the session while its channel is used; false once the session is gone.
  bool holdSession(std::shared_ptr<const void>& hold) const;
  Clock::time_point now() const;
  void janitor();
  void dispatch(const Envelope& envelope);
  Stored store(const std::shared_ptr<Incoming>& up, const FileTransferChunk& chunk);
  Result<std::string> decodeChunk(const Incoming& up, const FileTransferChunk& chunk) const;
  Result<std::string> finish(const std::shared_ptr<Incoming>& up);
  void completeUpload(const std::shared_ptr<Incoming>& up);
  // Closes and deletes the staging file once; later calls do nothing.
  void discard(Incoming& up);
  // Removes `id` from `in_` when it still maps to `expected` (any entry when null).
  std::shared_ptr<Incoming> takeUpload(const std::string& id,
                                       const std::shared_ptr<Incoming>& expected);
  bool waitForAck(Outgoing& out, int& inFlight);
  enum class Drain { kOk, kCancelled, kTimedOut };
  Drain waitForRoom(Outgoing& out, size_t messageBytes);
  void sendError(const std::string& id, std::string_view reason);
  void queueBrowse(const std::string& requestId, const std::string& path);
  void queueDownload(const std::string& requestId, const std::string& remotePath,
                     bool supportsChunkCompression);
  void queueClipboardFetch(const std::string& requestId, const std::string& manifestId,
                           std::int64_t entryIndex, bool supportsChunkCompression);
  // Removes staging files a crash left in the folder, once per folder and session.
  void removeLeftStaging(int dirFd);
  // Renames the checked staging file to `target` (changed when a name clash without Overwrite
  // picks another) and makes sure the name now holds the file `checked` describes.
  Error moveIntoPlace(Incoming& up, std::string& target, const struct stat& checked);
  // Claims the upload's file for the read task: its descriptor, or -1 when it was dropped.
  static int claimFile(Incoming& up);
  // Lets go of the claim; false when the upload was dropped meanwhile: then the file is closed
  // and deleted here, now that its write has returned.
  static bool releaseFile(Incoming& up);
  static bool dropped(Incoming& up);

  const TransfersOptions opt_;
  const TimeSource& time_;
  Signal stop_;  // raised once by Close

  WorkLane browseLane_{"browse", kBrowseWorkers, kWaitingRequests};
  WorkLane downloadLane_{"download", kMaxDownloads, kWaitingRequests};

  mutable std::mutex mu_;  // guards in_, out_, fetches_, closed_, swept_ and fetches' `started`
  std::map<std::string, std::shared_ptr<Incoming>> in_;
  std::set<std::pair<dev_t, ino_t>> swept_;  // folders cleaned of left staging files
  std::map<std::string, std::shared_ptr<Outgoing>> out_;
  std::map<std::string, std::shared_ptr<ClipFetch>> fetches_;
  bool closed_ = false;
};

}  // namespace ov::transfer
