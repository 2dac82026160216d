// Copied files on the clipboard: the host's announced to the viewer, the viewer's received into
// a private folder and put on the host's clipboard.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "clipboard/clipboard_sync.h"
#include "session/protocol.h"
#include "transfer/util.h"

namespace ov {
namespace {

json::OrderedJson invalidateRecord(const std::string& manifestId) {
  json::OrderedJson r;
  r["ManifestId"] = manifestId;
  return r;
}

// The receipt was cancelled before its files went on the clipboard.
const Error& receiptCancelled() {
  static const Error kCancelled("cancelled");
  return kCancelled;
}

}  // namespace

void ClipboardSync::notice(const std::string& text) const {
  if (link_.notice) link_.notice(text);
}

// ---- host to viewer ----

Result<BuiltManifest> ClipboardSync::buildManifest(const std::vector<std::string>& paths,
                                                   std::stop_token stop) {
  // Shared with the building task, which may outlive this service: it touches nothing else.
  struct Build {
    std::mutex mu;  // guards result
    std::condition_variable_any done;
    std::optional<Result<BuiltManifest>> result;
    std::stop_source abandon;
  };
  auto build = std::make_shared<Build>();
  spawnDetached("clipboard manifest", [build, paths] {
    Result<BuiltManifest> built = buildClipboardManifest(paths, build->abandon.get_token());
    std::lock_guard lock(build->mu);
    build->result = std::move(built);
    build->done.notify_all();
  });
  std::unique_lock lock(build->mu);
  if (!build->done.wait(lock, stop, [&] { return build->result.has_value(); })) {
    // A stat or a folder read stuck on a dead mount ends on its own time; its result is dropped.
    build->abandon.request_stop();
    return Error("stopped");
  }
  return std::move(*build->result);
}

void ClipboardSync::announceFiles(const std::vector<std::string>& paths, std::stop_token stop) {
  Result<BuiltManifest> built = buildManifest(paths, stop);
  if (stop.stop_requested()) return;
  if (!built) {
    logf("clipboard files not shared: %v", built.error());
    invalidateFiles(stop);
    return;
  }
  const std::string envelope = wrap(msg::kClipboardFilesAvailable, toJson(built->manifest));
  if (envelope.size() > kMaxClipboardEnvelopeBytes) {
    logf("clipboard file list too large (%d bytes); not shared", envelope.size());
    invalidateFiles(stop);
    return;
  }
  const size_t count = built->manifest.entries.size();
  // A newer list replaces the older one without a withdrawal: the viewer drops the old one
  // when the new one arrives.
  files_.announced->publish(built->manifest.manifestId, std::move(built->localPaths));
  if (Error e = sendPacket(envelope, stop)) {
    logf("clipboard files announce: %v", e);
    return;
  }
  logf("clipboard: announced %d copied entries", count);
  if (link_.activity) link_.activity->clipboardFiles(history::Direction::kToTechnician);
}

void ClipboardSync::invalidateFiles(std::stop_token stop) {
  std::optional<std::string> id = files_.announced->withdraw();
  if (id) (void)sendPacket(wrap(msg::kClipboardFilesInvalidate, invalidateRecord(*id)), stop);
}

// ---- viewer to host ----

void ClipboardSync::receiveFiles(std::string_view payload) {
  Manifest manifest;
  if (json::decode(payload, manifest)) return;  // not a manifest at all: dropped like any record
  if (Error e = validateIncomingManifest(manifest)) {
    logf("clipboard files from technician refused: %v", e);
    notice("Files copied by the technician were not transferred: " + e.message() + ".");
    return;
  }
  // The running receipt is cancelled and waited for (it only cleans up now), so that at most
  // one receipt is live and the new one's cleaning cannot race the old one's writing.
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(receipt_);
    previous.request_stop();
  }
  if (previous.joinable()) previous.join();
  std::lock_guard lock(mu_);
  if (stopped_.load()) return;
  incomingId_ = manifest.manifestId;
  receipt_ =
      std::jthread([this, m = std::move(manifest)](std::stop_token st) { downloadFiles(st, m); });
}

void ClipboardSync::cancelFiles(const std::string& manifestId) {
  std::jthread running;
  {
    std::lock_guard lock(mu_);
    if (!receipt_.joinable()) return;
    if (!manifestId.empty() && manifestId != incomingId_) return;
    running = std::move(receipt_);
    running.request_stop();
    incomingId_.clear();
  }
}

void ClipboardSync::downloadFiles(std::stop_token cancel, const Manifest& manifest) {
  const std::string root = files_.receiptRoot.empty() ? clipboardReceiptRoot() : files_.receiptRoot;
  // Another user's folder or a link planted at the root's name is never written into or
  // cleaned.
  if (Error e = prepareReceiptRoot(root)) {
    logf("clipboard files from technician failed: %v", e);
    notice("Files copied by the technician could not be received: " + e.message());
    return;
  }
  const std::string name = randomHex(8);
  cleanReceiptRoot(root, name);
  const std::string folder = root + "/" + name;
  if (mkdir(folder.c_str(), 0700) != 0) {
    logf("clipboard files: %v", fileError("mkdir", folder, errno));
    return;
  }

  size_t fileCount = 0;
  for (const ManifestEntry& e : manifest.entries)
    fileCount += e.isDirectory ? 0 : 1;

  std::vector<std::string> top;
  size_t fileNumber = 0;
  for (size_t i = 0; i < manifest.entries.size(); i++) {
    const ManifestEntry& entry = manifest.entries[i];
    const std::string local = folder + "/" + *safeRelativePath(entry.relativePath);
    // What is pasted: each top-level item once, also when the list names only things inside it.
    const std::string first = entry.relativePath.substr(0, entry.relativePath.find('\\'));
    if (std::find(top.begin(), top.end(), folder + "/" + first) == top.end())
      top.push_back(folder + "/" + first);
    if (entry.isDirectory) {
      if (Error e = makeFolders(local, 0700)) return filesFailed(folder, e);
      continue;
    }
    fileNumber++;
    notice(format("Receiving files copied by the technician (%d of %d)…", fileNumber, fileCount));
    const std::string parent = parentFolder(local);
    if (Error e = makeFolders(parent, 0700)) return filesFailed(folder, e);
    transfer::ClipboardFileRequest request{manifest.manifestId, static_cast<std::int64_t>(i),
                                           parent, transfer::lastElement(local), entry.size};
    if (Error e = files_.fetch(cancel, request)) {
      if (cancel.stop_requested() || e.is(transfer::sessionEndedError())) {
        removeTree(folder);  // cancelled or the session ended: nothing to tell
        return;
      }
      return filesFailed(folder, e);
    }
  }

  Result<std::uint32_t> seq = writeReceived(cancel, top);
  if (!seq && seq.error().is(receiptCancelled())) {
    removeTree(folder);
    return;
  }
  if (!seq) return filesFailed(folder, seq.error());
  logf("clipboard: %d files from technician on the clipboard", fileCount);
  if (link_.activity) link_.activity->clipboardFiles(history::Direction::kFromTechnician);
  notice(format("%d file(s) copied by the technician are on the clipboard. Paste them with Ctrl+V.",
                fileCount));
}

Result<std::uint32_t> ClipboardSync::writeReceived(std::stop_token cancel,
                                                   const std::vector<std::string>& top) {
  {
    // A cancel decided under the same lock either comes first (nothing is written) or finds the
    // receipt already committed to the clipboard.
    std::lock_guard lock(mu_);
    if (cancel.stop_requested()) return receiptCancelled();
    beginOwnWrite();
  }
  Result<std::uint32_t> seq = clipboard_->writeFiles(top);
  std::lock_guard lock(mu_);
  // Our own change: the watcher must not announce the files back.
  endOwnWrite(seq);
  return seq;
}

void ClipboardSync::filesFailed(const std::string& folder, const Error& error) {
  removeTree(folder);
  logf("clipboard files from technician failed: %v", error);
  notice("Files copied by the technician could not be received: " + error.message());
}

}  // namespace ov
