// The "files" channel as the transfer service reads it: upload headers and chunks (Base64,
// optionally zlib-compressed under the chunk cap), download requests and their
// acknowledgements, cancels, browse and drive-list requests and resume queries. The input is a
// sequence of messages, one a line; "@id@" in a line stands for the transfer identifier of the
// latest download the host announced, so that acknowledgements can name it.
//
// Every path a message names is replaced by one inside a private temporary folder before the
// service sees it, so that the run cannot write or read anywhere else on the machine.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/text.h"
#include "fuzz_support.h"
#include "session/dchan.h"
#include "session/protocol.h"
#include "transfer/files.h"

namespace {

using namespace ov;
namespace fs = std::filesystem;
using Ordered = json::OrderedJson;

// The host's side of the channel: keeps the identifier of the latest download header.
class ViewerEnd : public MessageSink {
 public:
  Error sendMessage(std::string_view bytes) override {
    auto env = decodeEnvelope(bytes);
    OV_FUZZ_EXPECT(env.ok());
    if (env->type != msg::kFileTransferHeader) return {};
    auto obj = json::Object::parse(env->payload);
    OV_FUZZ_EXPECT(obj.ok());
    std::string id;
    (void)obj->get("TransferId", id);
    std::lock_guard lock(mu_);
    latest_ = std::move(id);
    return {};
  }
  size_t bufferedAmount() const override { return 0; }
  std::string latest() const {
    std::lock_guard lock(mu_);
    return latest_;
  }

 private:
  mutable std::mutex mu_;  // guards latest_
  std::string latest_;
};

const fs::path& sandbox() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "ov-fuzz-files-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ov::fuzz::fail("no temporary folder");
    return fs::path(tmpl);
  }();
  return dir;
}

// A fresh folder with one small file and the default upload folder.
void resetSandbox() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sandbox(), ec))
    fs::remove_all(entry.path(), ec);
  fs::create_directories(sandbox() / "Downloads", ec);
  std::ofstream(sandbox() / "a.txt") << std::string(50000, 'a') << "end";
}

// One of a few places in the sandbox (or a relative or empty path), picked by the original text.
std::string sandboxed(const std::string& original) {
  const std::string base = sandbox().string();
  const std::string choices[] = {
      base, base + "/a.txt", base + "/gone", base + "/Downloads/../a.txt", "", "relative"};
  return choices[std::hash<std::string>{}(original) % std::size(choices)];
}

bool namesPath(const std::string& key) {
  const std::string k = toLowerAscii(key);
  return k == "destinationdirectory" || k == "path" || k == "remotepath";
}

// The message with every path replaced; nothing when it cannot be made safe.
std::optional<std::string> confined(std::string_view message) {
  auto env = decodeEnvelope(message);
  if (!env) return std::string(message);
  if (env->type != msg::kFileTransferHeader && env->type != msg::kFileBrowseRequest &&
      env->type != msg::kFileDownloadRequest)
    return std::string(message);
  Ordered payload = Ordered::parse(env->payload, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return std::nullopt;
  if (!payload.is_object()) return std::string(message);
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (namesPath(it.key()) && it.value().is_string())
      it.value() = sandboxed(it.value().get<std::string>());
  }
  return wrapJson(env->type, json::dump(payload));
}

std::string withLatestId(std::string_view line, const std::string& id) {
  std::string out(line);
  for (size_t at; (at = out.find("@id@")) != std::string::npos;)
    out.replace(at, 4, id);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  resetSandbox();
  auto viewer = std::make_shared<ViewerEnd>();
  Dchan files("files");
  files.attach(viewer);
  transfer::TransfersOptions options;
  options.link.admitted = [] { return true; };
  options.link.allowFiles = true;
  options.link.files = &files;
  options.drives = [] { return std::vector<std::string>{sandbox().string()}; };
  options.defaultUploadDir = [] { return (sandbox() / "Downloads").string(); };
  options.janitorPeriod = std::chrono::hours(1);
  options.pollSlice = std::chrono::milliseconds(2);
  options.ackWait = std::chrono::milliseconds(200);
  auto service = transfer::Transfers::create(std::move(options));
  for (std::string_view line : ov::fuzz::lines(ov::fuzz::asText(data, size), 32)) {
    if (auto message = confined(withLatestId(line, viewer->latest()))) service->Handle(*message);
  }
  service->Close();
  // Browse and download tasks hold the service; they end soon after Close.
  for (int i = 0; i < 2000 && service.use_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  OV_FUZZ_EXPECT(service.use_count() == 1);
  files.detach();
  return 0;
}
