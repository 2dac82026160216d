// The "files" channel's records from the viewer and the small readers the transfers share: the
// capped inflate of compressed chunks, the file-name rule, path cleaning and the digest text.
// The first byte picks the reader.

#include <cstdint>

#include "fuzz_support.h"
#include "transfer/records.h"
#include "transfer/util.h"

namespace {

using namespace ov;
using namespace ov::transfer;

void paths(std::string_view text) {
  const std::string clean = cleanPath(text);
  // Cleaning must be idempotent: a second pass over a cleaned path finds nothing left to change.
  OV_FUZZ_EXPECT(cleanPath(clean) == clean);
  (void)lastElement(text);
  const std::string absolute = absolutePath(text, "/home/user");
  // Holds for whatever text comes in, the empty one included, given an absolute base.
  OV_FUZZ_EXPECT(absolute.starts_with('/'));
  // Only accepted names are checked; a refusal is never questioned.
  if (validFileName(text)) {
    OV_FUZZ_EXPECT(text.find('/') == std::string_view::npos);
    OV_FUZZ_EXPECT(text != "." && text != "..");
  }
}

void inflate(std::string_view bytes) {
  if (bytes.size() < 2) return;
  // The first byte sets the limit, from 1 (byte 0) to 16321 (byte 255). Without the cast, a signed
  // char of 0xff would be -1 and turn into a huge limit.
  const size_t limit = static_cast<unsigned char>(bytes[0]) * 64 + 1;
  auto out = inflateCapped(bytes.substr(1), limit);
  // The limit is exclusive and empty output counts as failure, so with a limit of 1 no stream may
  // succeed.
  if (out) OV_FUZZ_EXPECT(!out->empty() && out->size() < limit);
}

void digest(std::string_view text) {
  if (auto d = parseHexDigest(text)) {
    OV_FUZZ_EXPECT(text.size() == 64);
    // Compared as digests rather than text, so the input's letter case need not survive.
    OV_FUZZ_EXPECT(parseHexDigest(upperHex(*d)) == d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = ov::fuzz::asText(data + 1, size - 1);
  // Remainders 0 to 10 have their own case and 11 falls to the default; byte 12 wraps round to 0.
  // A one-byte input hands its reader an empty text.
  switch (data[0] % 12) {
    case 0:
      (void)json::parse<FileTransferHeader>(text);
      break;
    case 1:
      (void)json::parse<FileTransferChunk>(text);
      break;
    case 2:
      (void)json::parse<FileTransferAck>(text);
      break;
    case 3:
      (void)json::parse<FileTransferError>(text);
      break;
    case 4:
      (void)json::parse<FileBrowseRequest>(text);
      break;
    case 5:
      (void)json::parse<FileDriveListRequest>(text);
      break;
    case 6:
      (void)json::parse<FileDownloadRequest>(text);
      break;
    case 7:
      // A query that parses is carried on into the reply built from it, so writing out values
      // taken from the input is exercised as well.
      if (auto q = json::parse<FileResumeQuery>(text)) (void)json::dump(nothingToResumeJson(*q));
      break;
    case 8:
      (void)json::parse<ClipboardFilesFetchRequest>(text);
      break;
    case 9:
      inflate(text);
      break;
    case 10:
      digest(text);
      break;
    default:
      paths(text);
      break;
  }
  return 0;
}
