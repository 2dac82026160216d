// File-transfer figures, printed and never judged: this program plays the attended host's owner
// (support code, approval with file access, one session with the real WebRTC stack and the real
// transfer service) against the development server and the node-datachannel viewer
// (tests/e2e/viewer_files_ndc.mjs), then measures on that one pair:
//   - raw host→viewer throughput: messages of a download chunk's size sent straight on the
//     "files" channel under the 1 MiB buffered mark;
//   - a 100 MiB download, timed by the viewer from its request to the last chunk;
//   - the upload rate of 100 MiB;
//   - this process's peak RSS for 1 MiB and 100 MiB each way (the peak is reset before each);
//   - a 4 GiB sparse file asked for: the refusal, its time, and the bytes this process read.
//
//   transfer_bench [--source DIR]     (DIR: the source tree, default the one it was built from)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "e2e_process.h"
#include "frame/http_client.h"
#include "frame/trust.h"
#include "hub_relay.h"
#include "platform/webrtc/webrtc_peer.h"
#include "session/session.h"
#include "signalling/hub.h"
#include "transfer/files.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::HubRelay;
using Json = json::Json;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr size_t kChunkBytes = 40960;

class Owner final : public SessionOwner {
 public:
  bool sessionAdmitted(const RemoteSession&) override { return true; }
  void sessionEnded(const RemoteSession&, std::string_view reason) override {
    std::cerr << "session ended: " << reason << "\n";
  }
  void sessionNotice(std::string_view) override {}
};

// Reads the viewer's events until one named `want` (others are skipped); nothing on an error
// event, the viewer's end or after `limit`.
std::optional<Json> nextEvent(Child& viewer, const std::string& want,
                              std::chrono::milliseconds limit = 300s) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = viewer.readLine(left);
    if (!line) return std::nullopt;
    Json j = Json::parse(*line, nullptr, false);
    if (j.is_discarded() || !j.contains("event")) continue;
    std::string event = j["event"];
    if (event == "error") {
      std::cerr << "viewer error: " << j.value("message", "") << "\n";
      return std::nullopt;
    }
    if (event == want) return j;
  }
}

// A value from /proc/self/status ("VmHWM", "VmRSS") in KiB.
long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Lets the peak RSS start again from the current RSS.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

long readChars() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

void writeRandom(const fs::path& file, std::int64_t size) {
  std::mt19937_64 rng(size);
  std::vector<std::uint64_t> block(kMiB / 8);
  std::ofstream out(file, std::ios::binary);
  for (std::int64_t done = 0; done < size; done += kMiB) {
    for (auto& w : block)
      w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::int64_t>(kMiB, size - done)));
  }
}

std::string fmt(double v, int digits = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

struct Bench {
  Child& viewer;
  Session& session;
  fs::path dir;

  void command(const Json& cmd) { viewer.writeLine(cmd.dump()); }

  // Sends `count` messages of a download chunk's size on "files", waiting while the channel
  // holds more than 1 MiB; message bytes per second, from the first send to the last arrival.
  std::optional<double> raw(int count) {
    std::string data(kChunkBytes, '\0');
    std::mt19937 rng(7);
    for (auto& c : data)
      c = static_cast<char>(rng());
    Json payload = {{"TransferId", "raw-throughput-0000000000000000"},
                    {"ChunkIndex", 0},
                    {"Data", base64Encode(data)},
                    {"IsCompressed", false}};
    std::string message = wrapJson(15, payload.dump());
    command({{"cmd", "expect"}, {"count", count}});
    if (!nextEvent(viewer, "expecting")) return std::nullopt;
    Dchan& files = session.channel(ChannelKind::kFiles);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      auto limit = std::chrono::steady_clock::now() + 15s;
      while (files.buffered() + message.size() > kBufferedHighMark &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(200us);
      }
      if (files.send(message)) return std::nullopt;
    }
    auto got = nextEvent(viewer, "received");
    if (!got) return std::nullopt;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    lastMessageBytes = message.size();
    return (*got)["bytes"].get<double>() / seconds;
  }
  size_t lastMessageBytes = 0;

  std::optional<Json> download(const std::string& id, const fs::path& remote) {
    command({{"cmd", "download"},
             {"id", id},
             {"remotePath", remote.string()},
             {"out", (dir / (id + ".out")).string()}});
    auto done = nextEvent(viewer, "download-done");
    fs::remove(dir / (id + ".out"));
    return done;
  }

  std::optional<Json> upload(const std::string& id, const fs::path& file, const fs::path& dest) {
    command({{"cmd", "upload"},
             {"id", id},
             {"file", file.string()},
             {"name", id + ".bin"},
             {"dest", dest.string()},
             {"overwrite", true}});
    return nextEvent(viewer, "upload-done");
  }
};

int run(const std::string& source) {
  const std::string e2eDir = source + "/tests/e2e";
  if (!fs::exists(e2eDir + "/node_modules/node-datachannel") ||
      !fs::exists(source + "/tools/devserver/node_modules/ws")) {
    std::cerr << "run scripts/setup first (npm packages of tests/e2e and tools/devserver)\n";
    return 2;
  }
  fs::path dir = fs::temp_directory_path() / ("ov-transfer-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "in");
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};

  auto server = Child::start(
      {"node", source + "/tools/devserver/server.js", "--host", "127.0.0.1", "--port", "0"});
  if (!server) return 2;
  auto listening = server->readLine(20s);
  if (!listening || !listening->starts_with("listening ")) return 2;
  std::string url = listening->substr(std::string("listening ").size());

  HttpClient http(tlsConfig("127.0.0.1"));
  HubOptions hubOptions;
  hubOptions.proxyEnvironment = ProxyEnvironment{};
  auto dialed = DialHub(Clock::now() + 20s, {}, url, http, hubOptions);
  if (!dialed) {
    std::cerr << "hub: " << dialed.error().message() << "\n";
    return 2;
  }
  std::shared_ptr<Hub> hub = *dialed;

  auto owner = std::make_shared<Owner>();
  HubRelay hubSide(*hub);
  auto current = [&] { return hubSide.session(); };

  auto created = hub->InvokeTimeoutRaw(10s, "CreateVelloq");
  if (!created) return 2;
  auto codeRecord = json::Object::parse(created->text);
  std::string code;
  if (!codeRecord || codeRecord->get("code", code)) return 2;

  auto viewer =
      Child::start({"node", e2eDir + "/viewer_files_ndc.mjs", "--server", url, "--code", code});
  if (!viewer) return 2;
  auto requestId = hubSide.requests().popFor(60s);
  if (!requestId) return 2;
  std::optional<std::string> technician;
  if (Error e = hub->InvokeTimeout(
          10s, &technician, "ApproveVelloqV2",
          {*requestId, true,
           json::RawJson{R"({"protocolVersion":2,"clipboard":false,"files":true})"}})) {
    std::cerr << "approve: " << e.message() << "\n";
    return 2;
  }

  auto peers = newWebRtcPeerFactory();
  SessionOptions options;
  options.peers = peers.get();
  const fs::path uploads = dir / "in";
  options.services = [uploads](const SessionLink& link) {
    transfer::TransfersOptions files;
    files.link = link;
    files.drives = [] { return std::vector<std::string>{"/"}; };
    files.defaultUploadDir = [uploads] { return uploads.string(); };
    SessionServices services;
    services.files = transfer::Transfers::create(std::move(files));
    return services;
  };
  hubSide.setSession(NewSession({owner, hub, 1, technician.value_or(""), true, false, nullptr},
                                std::move(options)));
  if (Error e = current()->Start()) {
    std::cerr << "session: " << e.message() << "\n";
    return 2;
  }
  if (!nextEvent(*viewer, "ready", 90s)) return 2;

  writeRandom(dir / "1MiB.bin", kMiB);
  writeRandom(dir / "100MiB.bin", 100 * kMiB);
  {
    std::ofstream(dir / "sparse.bin").close();
    fs::resize_file(dir / "sparse.bin", std::uintmax_t{4} << 30);
  }

  Bench b{*viewer, *current(), dir};
  std::cout << "transfer_bench: node-datachannel viewer, one session on 127.0.0.1\n";

  // Raw and download figures are taken twice, alternating, and the better of each is kept, so
  // that a busy moment of the machine does not decide the ratio.
  double rawBest = 0, downBest = 0;
  for (int round = 0; round < 2; ++round) {
    auto raw = b.raw(2560);
    if (!raw) {
      std::cerr << "raw throughput failed\n";
      return 1;
    }
    rawBest = std::max(rawBest, *raw);
    auto d = b.download("down-" + std::to_string(round), dir / "100MiB.bin");
    if (!d || !(*d).value("shaMatches", false)) {
      std::cerr << "download failed: " << (d ? d->dump() : "no answer") << "\n";
      return 1;
    }
    double rate = (*d)["messageBytes"].get<double>() / (*d)["seconds"].get<double>();
    downBest = std::max(downBest, rate);
    std::cout << "  round " << round + 1 << ": raw " << fmt(*raw / 1e6) << " MB/s, download "
              << fmt(rate / 1e6) << " MB/s (message bytes)\n";
  }
  std::cout << "raw host->viewer (" << b.lastMessageBytes
            << "-byte messages, 1 MiB mark): " << fmt(rawBest / 1e6) << " MB/s\n"
            << "download 100 MiB, request to last chunk:                    " << fmt(downBest / 1e6)
            << " MB/s\n"
            << "ratio download / raw: " << fmt(downBest / rawBest, 2) << " (aim >= 0.8)\n";

  auto up = b.upload("up-rate", dir / "100MiB.bin", dir / "in");
  if (!up || !(*up)["error"].is_null()) {
    std::cerr << "upload failed: " << (up ? up->dump() : "no answer") << "\n";
    return 1;
  }
  std::cout << "upload 100 MiB: " << fmt(100.0 * kMiB / (*up)["seconds"].get<double>() / 1e6)
            << " MB/s of file data\n";

  std::cout << "peak RSS of the host side (KiB; baseline " << statusKiB("VmRSS") << "):\n";
  for (auto [name, file] : {std::pair{"1 MiB", "1MiB.bin"}, std::pair{"100 MiB", "100MiB.bin"}}) {
    resetPeak();
    auto d = b.download(std::string("rss-down-") + file, dir / file);
    long down = statusKiB("VmHWM");
    resetPeak();
    auto u = b.upload(std::string("rss-up-") + file, dir / file, dir / "in");
    long upPeak = statusKiB("VmHWM");
    bool ok = d && d->value("shaMatches", false) && u && (*u)["error"].is_null();
    std::cout << "  " << name << ": download " << down << ", upload " << upPeak
              << (ok ? "" : "  (a transfer failed)") << "\n";
  }

  long before = readChars();
  auto t0 = std::chrono::steady_clock::now();
  auto sparse = b.download("sparse", dir / "sparse.bin");
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "4 GiB sparse file: \""
            << (sparse && sparse->contains("error") ? (*sparse)["error"].get<std::string>() : "?")
            << "\" after " << fmt(ms)
            << " ms; bytes read by the host side meanwhile: " << readChars() - before << "\n";

  viewer->writeLine(R"({"cmd":"quit"})");
  viewer->wait(10s);
  current()->Close();
  hub->Close();
  return 0;
}

}  // namespace
}  // namespace ov

int main(int argc, char** argv) {
  std::string source = OV_SOURCE_DIR;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--source") source = argv[i + 1];
  }
  return ov::run(source);
}
