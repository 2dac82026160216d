/*
 * Reads and writes the JSON envelopes of the data channels. decodeEnvelope opens the outer object
 * and leaves the payload as text, which decodeMonitorSelect and decodeFrameAck parse as a JSON
 * document of its own; wrapJson builds such an envelope. acceptedOn tells which type codes a
 * channel takes, and the label functions map a ChannelKind to its place in kChannelLabels and
 * back.
 */
#include "session/protocol.h"

#include <array>
#include <limits>

namespace ov {

namespace {

struct MonitorSelectRecord {
  std::int64_t monitorIndex = 0;
};
Error fromJson(const json::Object& obj, MonitorSelectRecord& out) {
  return obj.get("MonitorIndex", out.monitorIndex);
}

struct FrameAckRecord {
  std::int32_t sequence = 0;
};
Error fromJson(const json::Object& obj, FrameAckRecord& out) {
  return obj.get("Sequence", out.sequence);
}

}  // namespace

std::optional<int> decodeMonitorSelect(std::string_view payload) {
  MonitorSelectRecord m;
  if (json::decode(payload, m)) return std::nullopt;
  // The field is 64 bits wide so that 4294967296 is refused here instead of narrowing to display
  // 0.
  if (m.monitorIndex < 0 || m.monitorIndex > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(m.monitorIndex);
}

std::optional<std::int32_t> decodeFrameAck(std::string_view payload) {
  FrameAckRecord m;
  if (json::decode(payload, m)) return std::nullopt;
  return m.sequence;
}

std::string_view channelLabel(ChannelKind kind) {
  // The enum value is the index, so ChannelKind and kChannelLabels must keep the same order.
  return kChannelLabels[static_cast<int>(kind)];
}

std::optional<ChannelKind> channelByLabel(std::string_view label) {
  // A further channel needs this bound raised too, or its label is not found.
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
    // Frame acknowledgements are accepted here as well as on the input channel.
    case ChannelKind::kAck:
      return type == kFrameAck || type == kPing || type == kScreenVideoRequest;
  }
  return false;
}

Result<Envelope> decodeEnvelope(std::string_view bytes) {
  auto obj = json::Object::parse(bytes);
  if (!obj) return obj.error();
  auto type = obj->raw("Type");
  // Only the first character is tested: a quoted "8" is refused here, while anything starting like
  // a number goes on to decode, whose error is returned.
  if (!type || json::trimJson(*type).empty() ||
      !(json::trimJson(*type)[0] == '-' ||
        (json::trimJson(*type)[0] >= '0' && json::trimJson(*type)[0] <= '9'))) {
    return Error("envelope without a numeric type");
  }
  Envelope env;
  if (Error e = json::decode(*type, env.type)) return e;
  // An envelope without a payload is still valid and keeps the default one.
  if (auto payload = obj->raw("Payload")) {
    std::string_view p = json::trimJson(*payload);
    // A nested object or a bare number is refused; null and strings go on to decode.
    if (p != "null" && (p.empty() || p[0] != '"')) return Error("envelope payload is not a string");
    if (Error e = json::decode(p, env.payload)) return e;
  }
  return env;
}

std::string wrapJson(std::int64_t type, std::string_view payloadJson) {
  std::string out = "{\"Type\":";
  out += std::to_string(type);
  out += ",\"Payload\":";
  // The payload goes in as a quoted string, not as a nested object: type 8 with {"a":1} gives
  // {"Type":8,"Payload":"{\"a\":1}"}.
  out += json::quoteString(payloadJson);
  out += '}';
  return out;
}

}  // namespace ov
