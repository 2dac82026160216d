#pragma once
// The payload records of the "files" channel: what the viewer sends (read with letter-case-free
// keys) and what the host answers (written with every field, in the wire order).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ov::transfer {

// Type 14 both ways: the start of an upload (viewer to host) or of a download (host to viewer).
struct FileTransferHeader {
  std::string transferId;
  std::string fileName;
  std::int64_t totalBytes = 0;
  std::int64_t totalChunks = 0;
  std::optional<std::string> sha256;
  bool isCompressed = false;
  std::optional<std::string> destinationDirectory;
  bool chunkCompression = false;
  bool overwrite = false;
  std::optional<std::string> resumeKey;
  std::int64_t startChunkIndex = 0;
};
Error fromJson(const json::Object& obj, FileTransferHeader& out);
json::OrderedJson toJson(const FileTransferHeader& h);

// Type 15 both ways. `data` is the Base64 text as it travels; it is decoded by the upload so
// that a bad text fails the upload instead of vanishing.
struct FileTransferChunk {
  std::string transferId;
  std::int64_t chunkIndex = 0;
  std::string data;
  bool isCompressed = false;
};
Error fromJson(const json::Object& obj, FileTransferChunk& out);
json::OrderedJson toJson(const FileTransferChunk& c);

// Type 16 both ways.
struct FileTransferAck {
  std::string transferId;
  std::int64_t chunkIndex = 0;
};
Error fromJson(const json::Object& obj, FileTransferAck& out);
json::OrderedJson toJson(const FileTransferAck& a);

// Type 24 both ways; type 25 from the viewer.
struct FileTransferError {
  std::string transferId;
  std::string reason;
};
Error fromJson(const json::Object& obj, FileTransferError& out);
json::OrderedJson toJson(const FileTransferError& e);

// Types 23 and 25 from the host.
json::OrderedJson transferIdJson(const std::string& transferId);

struct FileBrowseRequest {
  std::string requestId;
  std::string path;
};
Error fromJson(const json::Object& obj, FileBrowseRequest& out);

struct FileBrowseEntry {
  std::string name;
  bool isDirectory = false;
  std::int64_t size = 0;
  std::string lastModified;  // RFC 3339 in UTC
};
json::OrderedJson toJson(const FileBrowseEntry& e);

struct FileBrowseResponse {
  std::string requestId;
  std::string path;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::vector<FileBrowseEntry>> entries;  // none: written as null
};
json::OrderedJson toJson(const FileBrowseResponse& r);

struct FileDriveListRequest {
  std::string requestId;
};
Error fromJson(const json::Object& obj, FileDriveListRequest& out);
json::OrderedJson driveListJson(const std::string& requestId,
                                const std::vector<std::string>& drives);

struct FileDownloadRequest {
  std::string requestId;
  std::string remotePath;
  bool supportsChunkCompression = false;
};
Error fromJson(const json::Object& obj, FileDownloadRequest& out);

struct FileResumeQuery {
  std::string transferId;
  std::string resumeKey;
};
Error fromJson(const json::Object& obj, FileResumeQuery& out);
// The answer to a resume query: nothing is kept, every upload starts at chunk 0.
json::OrderedJson nothingToResumeJson(const FileResumeQuery& q);

// Type 45 from the viewer: one of the host's copied files.
struct ClipboardFilesFetchRequest {
  std::string requestId;
  std::string manifestId;
  std::int64_t entryIndex = 0;
  bool supportsChunkCompression = false;
};
Error fromJson(const json::Object& obj, ClipboardFilesFetchRequest& out);

}  // namespace ov::transfer
