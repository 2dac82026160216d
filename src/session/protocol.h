#pragma once
// The data-channel message envelope {"Type":n,"Payload":"<payload JSON as a string>"}, the
// type codes and which channel accepts which code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ov {

enum class ChannelKind { kInput, kClipboard, kFiles, kAck };

// The labels, in the order the channels are created.
inline constexpr std::string_view kChannelLabels[] = {"input", "clipboard", "files", "ack"};
std::string_view channelLabel(ChannelKind kind);
std::optional<ChannelKind> channelByLabel(std::string_view label);

namespace msg {
inline constexpr std::int64_t kInputMouseMove = 8;
inline constexpr std::int64_t kInputMouseButton = 9;
inline constexpr std::int64_t kInputMouseScroll = 10;
inline constexpr std::int64_t kInputKeyEvent = 11;
inline constexpr std::int64_t kClipboardText = 12;
inline constexpr std::int64_t kClipboardData = 13;
inline constexpr std::int64_t kFileTransferHeader = 14;
inline constexpr std::int64_t kFileTransferChunk = 15;
inline constexpr std::int64_t kFileTransferAck = 16;
inline constexpr std::int64_t kMonitorList = 17;
inline constexpr std::int64_t kMonitorSelect = 18;
inline constexpr std::int64_t kFrameAck = 21;
inline constexpr std::int64_t kCursorChange = 22;
inline constexpr std::int64_t kFileTransferComplete = 23;
inline constexpr std::int64_t kFileTransferError = 24;
inline constexpr std::int64_t kFileTransferCancel = 25;
inline constexpr std::int64_t kHostConfig = 28;
inline constexpr std::int64_t kFileBrowseRequest = 34;
inline constexpr std::int64_t kFileBrowseResponse = 35;
inline constexpr std::int64_t kFileDriveListRequest = 36;
inline constexpr std::int64_t kFileDriveListResponse = 37;
inline constexpr std::int64_t kFileDownloadRequest = 38;
inline constexpr std::int64_t kClipboardDataChunk = 43;
inline constexpr std::int64_t kClipboardFilesAvailable = 44;
inline constexpr std::int64_t kClipboardFilesFetchRequest = 45;
inline constexpr std::int64_t kClipboardFilesInvalidate = 46;
inline constexpr std::int64_t kInputText = 48;
inline constexpr std::int64_t kPing = 49;
inline constexpr std::int64_t kPong = 50;
inline constexpr std::int64_t kScreenVideoRequest = 51;
inline constexpr std::int64_t kFileResumeQuery = 53;
inline constexpr std::int64_t kFileResumeState = 54;
}  // namespace msg

// True when the host acts on `type` arriving on `channel` (viewer-to-host or both-way codes on
// the channel the table gives).
bool acceptedOn(ChannelKind channel, std::int64_t type);

struct Envelope {
  std::int64_t type = 0;
  std::string payload;  // the payload record's JSON text
};

// A message that is not a JSON object with a numeric "Type" and a string "Payload" (keys in any
// letter case) is an error; a missing "Payload" gives the empty text.
Result<Envelope> decodeEnvelope(std::string_view bytes);

// The display a display choice (type 18) names: its "MonitorIndex" when that is a whole number
// from 0 to the largest int; nothing otherwise (a larger 64-bit value must not wrap around to a
// valid display).
std::optional<int> decodeMonitorSelect(std::string_view payload);
// The frame a frame acknowledgement (type 21) names: its "Sequence" when it fits 32 bits.
std::optional<std::int32_t> decodeFrameAck(std::string_view payload);

// The bytes of one envelope around an already encoded payload text.
std::string wrapJson(std::int64_t type, std::string_view payloadJson);

// The bytes of one envelope around a payload record (anything json::dump can write).
inline std::string wrap(std::int64_t type, const json::OrderedJson& payload) {
  return wrapJson(type, json::dump(payload));
}

}  // namespace ov
