#include "session/protocol.h"

#include <array>

namespace ov {

std::string_view channelLabel(ChannelKind kind) {
  return kChannelLabels[static_cast<int>(kind)];
}

std::optional<ChannelKind> channelByLabel(std::string_view label) {
  for (int i = 0; i < 4; ++i) {
    if (kChannelLabels[i] == label) return static_cast<ChannelKind>(i);
  }
  return std::nullopt;
}

bool acceptedOn(ChannelKind channel, std::int64_t type) {
  using namespace msg;
  switch (channel) {
    case ChannelKind::kInput:
      return type == kInputMouseMove || type == kInputMouseButton || type == kInputMouseScroll ||
             type == kInputKeyEvent || type == kMonitorSelect || type == kFrameAck ||
             type == kInputText;
    case ChannelKind::kClipboard:
      return type == kClipboardText || type == kClipboardData || type == kClipboardDataChunk ||
             type == kClipboardFilesAvailable || type == kClipboardFilesInvalidate;
    case ChannelKind::kFiles:
      return type == kFileTransferHeader || type == kFileTransferChunk ||
             type == kFileTransferAck || type == kFileTransferError ||
             type == kFileTransferCancel || type == kFileBrowseRequest ||
             type == kFileDriveListRequest || type == kFileDownloadRequest ||
             type == kClipboardFilesFetchRequest || type == kFileResumeQuery;
    case ChannelKind::kAck:
      return type == kFrameAck || type == kPing || type == kScreenVideoRequest;
  }
  return false;
}

Result<Envelope> decodeEnvelope(std::string_view bytes) {
  auto obj = json::Object::parse(bytes);
  if (!obj) return obj.error();
  auto type = obj->raw("Type");
  if (!type || json::trimJson(*type).empty() ||
      !(json::trimJson(*type)[0] == '-' ||
        (json::trimJson(*type)[0] >= '0' && json::trimJson(*type)[0] <= '9'))) {
    return Error("envelope without a numeric type");
  }
  Envelope env;
  if (Error e = json::decode(*type, env.type)) return e;
  if (auto payload = obj->raw("Payload")) {
    std::string_view p = json::trimJson(*payload);
    if (p != "null" && (p.empty() || p[0] != '"')) return Error("envelope payload is not a string");
    if (Error e = json::decode(p, env.payload)) return e;
  }
  return env;
}

std::string wrapJson(std::int64_t type, std::string_view payloadJson) {
  std::string out = "{\"Type\":";
  out += std::to_string(type);
  out += ",\"Payload\":";
  out += json::quoteString(payloadJson);
  out += '}';
  return out;
}

}  // namespace ov
