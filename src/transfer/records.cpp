/*
 * Translates the "files" payload records to and from JSON. Each fromJson reads its fields one
 * after another and returns the first error, or the result of the last read; each writer builds an
 * ordered object whose keys appear in the order they are assigned. Both directions only copy
 * values: limits on sizes, indices and identifiers are left to the callers. Keys are spelled out
 * in both the reader and the writer of a record, so a renamed key must change in both.
 */
#include "transfer/records.h"

namespace ov::transfer {
namespace {

// Unset becomes null, while a set but empty text stays an empty string, so the two remain distinct
// on the wire.
json::OrderedJson optionalText(const std::optional<std::string>& v) {
  return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr);
}

}  // namespace

// An error leaves `out` partly filled: if TotalChunks fails, the identifier, name and byte count
// are already set and the later fields keep their defaults. Callers must discard the record then,
// as decodePayload does.
Error fromJson(const json::Object& obj, FileTransferHeader& out) {
  if (Error e = obj.get("TransferId", out.transferId)) return e;
  if (Error e = obj.get("FileName", out.fileName)) return e;
  if (Error e = obj.get("TotalBytes", out.totalBytes)) return e;
  if (Error e = obj.get("TotalChunks", out.totalChunks)) return e;
  if (Error e = obj.get("Sha256", out.sha256)) return e;
  if (Error e = obj.get("IsCompressed", out.isCompressed)) return e;
  if (Error e = obj.get("DestinationDirectory", out.destinationDirectory)) return e;
  if (Error e = obj.get("ChunkCompression", out.chunkCompression)) return e;
  if (Error e = obj.get("Overwrite", out.overwrite)) return e;
  if (Error e = obj.get("ResumeKey", out.resumeKey)) return e;
  return obj.get("StartChunkIndex", out.startChunkIndex);
}

// The assignment order below is the wire order, so moving a line changes the message. The optional
// fields are written as null when unset, not left out.
json::OrderedJson toJson(const FileTransferHeader& h) {
  json::OrderedJson j;
  j["TransferId"] = h.transferId;
  j["FileName"] = h.fileName;
  j["TotalBytes"] = h.totalBytes;
  j["TotalChunks"] = h.totalChunks;
  j["Sha256"] = optionalText(h.sha256);
  j["IsCompressed"] = h.isCompressed;
  j["DestinationDirectory"] = optionalText(h.destinationDirectory);
  j["ChunkCompression"] = h.chunkCompression;
  j["Overwrite"] = h.overwrite;
  j["ResumeKey"] = optionalText(h.resumeKey);
  j["StartChunkIndex"] = h.startChunkIndex;
  return j;
}

Error fromJson(const json::Object& obj, FileTransferChunk& out) {
  if (Error e = obj.get("TransferId", out.transferId)) return e;
  if (Error e = obj.get("ChunkIndex", out.chunkIndex)) return e;
  // Stays encoded text, so a malformed Data value still yields a chunk whose transfer identifier
  // is known and whose upload can be failed by name.
  if (Error e = obj.get("Data", out.data)) return e;
  return obj.get("IsCompressed", out.isCompressed);
}

json::OrderedJson toJson(const FileTransferChunk& c) {
  json::OrderedJson j;
  j["TransferId"] = c.transferId;
  j["ChunkIndex"] = c.chunkIndex;
  j["Data"] = c.data;
  j["IsCompressed"] = c.isCompressed;
  return j;
}

Error fromJson(const json::Object& obj, FileTransferAck& out) {
  if (Error e = obj.get("TransferId", out.transferId)) return e;
  // The index is not compared with the chunks sent; dispatch just queues it for the download with
  // this identifier.
  return obj.get("ChunkIndex", out.chunkIndex);
}

json::OrderedJson toJson(const FileTransferAck& a) {
  json::OrderedJson j;
  j["TransferId"] = a.transferId;
  j["ChunkIndex"] = a.chunkIndex;
  return j;
}

// Serves both the error and the cancel message in dispatch, where an empty Reason means that no
// waiting fetch is resolved.
Error fromJson(const json::Object& obj, FileTransferError& out) {
  if (Error e = obj.get("TransferId", out.transferId)) return e;
  return obj.get("Reason", out.reason);
}

json::OrderedJson toJson(const FileTransferError& e) {
  json::OrderedJson j;
  j["TransferId"] = e.transferId;
  j["Reason"] = e.reason;
  return j;
}

// For messages that carry nothing but the identifier; unlike the error record there is no Reason
// key at all.
json::OrderedJson transferIdJson(const std::string& transferId) {
  json::OrderedJson j;
  j["TransferId"] = transferId;
  return j;
}

Error fromJson(const json::Object& obj, FileBrowseRequest& out) {
  if (Error e = obj.get("RequestId", out.requestId)) return e;
  // The path is taken as sent, with no cleaning or check at this point.
  return obj.get("Path", out.path);
}

json::OrderedJson toJson(const FileBrowseEntry& e) {
  json::OrderedJson j;
  j["Name"] = e.name;
  j["IsDirectory"] = e.isDirectory;
  j["Size"] = e.size;
  j["LastModified"] = e.lastModified;
  return j;
}

json::OrderedJson toJson(const FileBrowseResponse& r) {
  json::OrderedJson j;
  j["RequestId"] = r.requestId;
  j["Path"] = r.path;
  j["Success"] = r.success;
  j["Error"] = optionalText(r.error);
  // Null and an empty list mean different things: a response without entries writes null, while a
  // listed folder that has no items writes [].
  if (r.entries) {
    // Starts as an array so that a loop with no entries still yields [] instead of null.
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& e : *r.entries)
      list.push_back(toJson(e));
    j["Entries"] = std::move(list);
  } else {
    j["Entries"] = nullptr;
  }
  return j;
}

Error fromJson(const json::Object& obj, FileDriveListRequest& out) {
  return obj.get("RequestId", out.requestId);
}

// No drives gives "Drives": [], which is also the answer when the service has no drives callback,
// since listDrives then returns an empty list.
json::OrderedJson driveListJson(const std::string& requestId,
                                const std::vector<std::string>& drives) {
  json::OrderedJson j;
  j["RequestId"] = requestId;
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& d : drives)
    list.push_back(d);
  j["Drives"] = std::move(list);
  return j;
}

Error fromJson(const json::Object& obj, FileDownloadRequest& out) {
  if (Error e = obj.get("RequestId", out.requestId)) return e;
  if (Error e = obj.get("RemotePath", out.remotePath)) return e;
  return obj.get("SupportsChunkCompression", out.supportsChunkCompression);
}

Error fromJson(const json::Object& obj, FileResumeQuery& out) {
  if (Error e = obj.get("TransferId", out.transferId)) return e;
  return obj.get("ResumeKey", out.resumeKey);
}

// Both identifiers are echoed so the viewer can match the answer to its query; zero bytes, next
// chunk 0 and a null prefix hash are the same for every query.
json::OrderedJson nothingToResumeJson(const FileResumeQuery& q) {
  json::OrderedJson j;
  j["TransferId"] = q.transferId;
  j["ResumeKey"] = q.resumeKey;
  j["BytesAvailable"] = std::int64_t{0};
  j["NextChunkIndex"] = 0;
  j["PrefixSha256"] = nullptr;
  return j;
}

Error fromJson(const json::Object& obj, ClipboardFilesFetchRequest& out) {
  if (Error e = obj.get("RequestId", out.requestId)) return e;
  if (Error e = obj.get("ManifestId", out.manifestId)) return e;
  // Not range-checked here: a negative or too large index decodes normally, and
  // AnnouncedFiles::file gives nothing for an index outside its list.
  if (Error e = obj.get("EntryIndex", out.entryIndex)) return e;
  return obj.get("SupportsChunkCompression", out.supportsChunkCompression);
}

}  // namespace ov::transfer
