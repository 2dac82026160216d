#include "session/history.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "no_skips.h"
#include "platform/fake/fake_peer.h"
#include "session/session.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using history::Direction;
using history::HistoryFile;
using history::SessionActivity;
using history::SessionRecord;
using Json = nlohmann::json;

// ---- small helpers ----

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-history-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);)
    out.push_back(line);
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    ++n;
  return n;
}

history::WallTime at(std::int64_t unixSeconds) {
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(unixSeconds));
}

// A record with the given technician whose size grows with `padding`.
SessionRecord numbered(int writer, int number, size_t padding = 0) {
  SessionRecord r;
  r.started = at(1798000000 + number);
  r.ended = at(1798000060 + number);
  r.technician = "w" + std::to_string(writer) + "-" + std::to_string(number);
  r.endReason = std::string(padding, 'x');
  return r;
}

// ---- a hub that answers every call ----

class QuietHub final : public Signaler {
 public:
  Error Send(std::string_view, HubArgs) override { return {}; }
  Result<json::RawJson> InvokeTimeoutRaw(Duration, std::string_view method, HubArgs) override {
    std::lock_guard lock(mu_);
    calls_.emplace_back(method);
    if (method == failing) return Error("refused");
    if (method == "VelloqTurnConfig") return json::RawJson{turnConfig};
    return json::RawJson{"true"};
  }
  size_t callsOf(std::string_view method) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), method));
  }
  std::string turnConfig = R"({"iceServers":[],"iceTransportPolicy":"all"})";
  std::string failing;  // a method the hub refuses

 private:
  mutable std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
};

class Owner final : public SessionOwner {
 public:
  bool sessionAdmitted(const RemoteSession&) override { return true; }
  void sessionEnded(const RemoteSession&, std::string_view reason) override {
    std::lock_guard lock(mu_);
    reasons_.emplace_back(reason);
  }
  void sessionNotice(std::string_view) override {}
  bool waitEnded() const {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (!reasons_.empty()) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  mutable std::mutex mu_;  // guards reasons_
  std::vector<std::string> reasons_;
};

// A session over the fake engine whose services tell the activity what moved, as the real
// ones do, and whose record goes to `file`.
struct SessionRig {
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<QuietHub> hub = std::make_shared<QuietHub>();
  fake::FakePeerFactory peers;
  std::shared_ptr<Session> session;

  SessionRig(std::shared_ptr<const HistoryFile> file, std::string account,
             std::function<void(const SessionLink&)> moved = {}) {
    SessionOptions o;
    o.peers = &peers;
    o.history = std::move(file);
    o.authorizationTick = 5ms;
    o.services = [moved](const SessionLink& link) {
      if (moved) moved(link);
      SessionServices services;
      services.input = inputFrom([](const Envelope&) {});
      return services;
    };
    session = NewSession({owner, hub, 1, "viewer-conn-1", true, true, nullptr, std::move(account)},
                         std::move(o));
  }
};

// ---- the record ----

TEST(HistoryRecord, FieldsAsWritten) {
  SessionActivity activity(true, "tech@example.com", at(1798000000));
  activity.fileReceived("report.pdf", "/home/u/Downloads/RC", 4096,
                        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  activity.fileSent("/home/u/notes.txt", 12);
  activity.clipboardText(Direction::kToTechnician);
  activity.clipboardText(Direction::kToTechnician);
  activity.clipboardText(Direction::kFromTechnician);
  activity.clipboardFiles(Direction::kFromTechnician);
  activity.noteEnding("You ended the session.");
  activity.noteEnding("A later reason is not kept.");
  auto record = activity.take({true, false, true}, at(1798000754), "fallback");
  ASSERT_TRUE(record);
  const std::string line = history::recordLine(*record);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(count(line, "\n"), 1u);
  const Json j = Json::parse(line);

  struct Case {
    const char* pointer;
    Json want;
  } cases[] = {
      {"/started", "2026-12-23T04:26:40Z"},
      {"/ended", "2026-12-23T04:39:14Z"},
      {"/endReason", "You ended the session."},
      {"/mode", "attended"},
      {"/technician", "tech@example.com"},
      {"/allowed/control", true},
      {"/allowed/clipboard", false},
      {"/allowed/files", true},
      {"/received/0/name", "report.pdf"},
      {"/received/0/folder", "/home/u/Downloads/RC"},
      {"/received/0/size", 4096},
      {"/received/0/sha256", "0123456789ab"},
      {"/sent/0/path", "/home/u/notes.txt"},
      {"/sent/0/size", 12},
      {"/clipboard/textsToTechnician", 2},
      {"/clipboard/textsFromTechnician", 1},
      {"/clipboard/fileListsToTechnician", 0},
      {"/clipboard/fileListsFromTechnician", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(j.at(Json::json_pointer(c.pointer)), c.want) << c.pointer;

  // Read back, the same record.
  auto back = history::parseRecordLine(line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(history::recordLine(*back), line);

  // Taken once: later events and a second take change nothing.
  activity.fileSent("/late", 1);
  EXPECT_FALSE(activity.take({}, at(1798000999), "again"));
}

TEST(HistoryRecord, ListsAndTextsStayBounded) {
  SessionActivity activity(false, "conn-7", at(1798000000));
  const std::string longName = std::string(1023, 'a') + "é" + "tail";  // é straddles the cut
  for (size_t i = 0; i < history::kMaxListedFiles + 50; ++i) {
    activity.fileReceived(longName, "/f", 1, "ab");
    activity.fileSent("/p", 2);
  }
  auto record = activity.take({}, at(1798000001), "Session ended.");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->received.size(), history::kMaxListedFiles);
  EXPECT_EQ(record->sent.size(), history::kMaxListedFiles);
  EXPECT_EQ(record->receivedNotListed, 50);
  EXPECT_EQ(record->sentNotListed, 50);
  // Cut before the two-byte character rather than inside it.
  EXPECT_EQ(record->received[0].name, std::string(1023, 'a'));
  EXPECT_EQ(record->endReason, "Session ended.");
  EXPECT_FALSE(record->attended);
  EXPECT_LT(history::recordLine(*record).size(), history::kHistoryLimitBytes / 4);
}

// ---- one record per session, on every ending ----

TEST(HistorySession, OneRecordOnEveryWayASessionEnds) {
  struct Case {
    std::string name;
    std::function<void(SessionRig&)> end;
    std::string reason;
    std::string refused = {};  // the hub refuses this call, so the start fails
    bool started = true;       // false: closed before its start, as a technician turned away
  } cases[] = {
      {"the owner ends it with its reason",
       [](SessionRig& r) {
         r.session->noteEnding("You ended the session.");
         r.session->Close();
       },
       "You ended the session."},
      {"the connection fails, then the owner closes",
       [](SessionRig& r) {
         r.peers.last()->changeState(PeerState::kFailed);
         ASSERT_TRUE(r.owner->waitEnded());
         r.session->noteEnding("The support connection ended. Get a new code to continue.");
         r.session->Close();
       },
       "The support connection ended. Get a new code to continue."},
      {"four threads close it at once",
       [](SessionRig& r) {
         std::vector<std::jthread> closers;
         for (int i = 0; i < 4; ++i)
           closers.emplace_back([&] { r.session->Close(); });
       },
       "Session ended."},
      {"its start fails and nobody closes it: the last holder lets go",
       [](SessionRig& r) { r.session.reset(); }, "The session did not start: refused", "RelaySdp"},
      {"turned away before its start: no record", [](SessionRig& r) { r.session->Close(); }, "", "",
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto file = std::make_shared<const HistoryFile>(dir / "state/ostrane-velloq/history.jsonl");
    {
      SessionRig rig(file, "tech@example.com",
                     [](const SessionLink& link) { link.activity->fileSent("/home/u/a.txt", 3); });
      rig.hub->failing = c.refused;
      if (c.started) {
        EXPECT_EQ(static_cast<bool>(rig.session->Start()), !c.refused.empty()) << c.name;
      }
      c.end(rig);
      if (rig.session) rig.session->Close();  // a later Close adds nothing
    }
    const auto lines = linesOf(readText(file->path()));
    if (!c.started) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const Json j = Json::parse(lines[0]);
    EXPECT_EQ(j["endReason"], c.reason) << c.name;
    EXPECT_EQ(j["mode"], "attended") << c.name;
    EXPECT_EQ(j["technician"], "tech@example.com") << c.name;
    EXPECT_EQ(j["allowed"], (Json{{"control", true}, {"clipboard", false}, {"files", false}}))
        << c.name << ": no clipboard or files service ran";
    EXPECT_EQ(j["sent"][0]["path"], "/home/u/a.txt") << c.name;
  }
}

TEST(HistorySession, NoSecretInTheRecord) {
  TempDir dir;
  auto file = std::make_shared<const HistoryFile>(dir / "history.jsonl");
  const std::vector<std::string> secrets = {"turn-user-7f3a", "turn-credential-c9d2e1"};
  {
    SessionRig rig(file, "");  // no account: the viewer's identifier stands for it
    rig.hub->turnConfig = R"({"iceServers":[{"urls":"turn:127.0.0.1:3478",)"
                          R"("username":"turn-user-7f3a","credential":"turn-credential-c9d2e1"}],)"
                          R"("iceTransportPolicy":"relay"})";
    ASSERT_FALSE(rig.session->Start());
    rig.session->Close();
  }
  const std::string text = readText(file->path());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Json::parse(text)["technician"], "viewer-conn-1");
  for (const std::string& secret : secrets)
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// ---- the file ----

TEST(HistoryFile, AppendsWithPrivateModesAndNeverTruncates) {
  TempDir dir;
  const std::string folder = dir / "state/ostrane-velloq";
  const std::string path = folder + "/history.jsonl";
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 0755);
  // Whatever was there stays; a record cut short by a crash is not glued to the next one.
  { std::ofstream(path) << history::recordLine(numbered(0, 1)) << "{\"started\":\"2027-"; }
  chmod(path.c_str(), 0644);
  HistoryFile file(path);
  ASSERT_FALSE(file.append(history::recordLine(numbered(0, 2))));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto listing = history::readHistory(readText(path));
  ASSERT_EQ(listing.records.size(), 2u);
  EXPECT_EQ(listing.records[0].technician, "w0-1");
  EXPECT_EQ(listing.records[1].technician, "w0-2");
  ASSERT_EQ(listing.notes.size(), 1u) << "the cut line is one damaged line";
  EXPECT_EQ(listing.notes[0].rfind("line 2 skipped: ", 0), 0u) << listing.notes[0];
}

TEST(HistoryFile, ALinkPlantedAtItsNamesIsNeverFollowed) {
  for (const char* planted : {"history.jsonl", "history.lock"}) {
    TempDir dir;
    const std::string folder = dir / "ostrane-velloq";
    std::filesystem::create_directories(folder);
    const std::string victim = dir / "victim";
    { std::ofstream(victim) << "keep me\n"; }
    std::filesystem::create_symlink(victim, folder + "/" + planted);
    HistoryFile file(folder + "/history.jsonl");
    EXPECT_TRUE(file.append(history::recordLine(numbered(0, 1)))) << planted;
    EXPECT_EQ(readText(victim), "keep me\n") << planted;
  }
}

TEST(HistoryFile, PastTheLimitTheNewestWholeRecordsStay) {
  struct Case {
    size_t limit;
    size_t padding;  // record size grows with it
    int records;
  } cases[] = {
      {2000, 10, 60},
      {2000, 700, 12},  // two records fit at most
      {history::kHistoryLimitBytes, 3000, 400},
  };
  for (const Case& c : cases) {
    TempDir dir;
    HistoryFile file(dir / "history.jsonl", c.limit);
    for (int i = 0; i < c.records; ++i) {
      ASSERT_FALSE(file.append(history::recordLine(numbered(0, i, c.padding + i % 7))));
      const std::string text = readText(file.path());
      ASSERT_LE(text.size(), c.limit);
      ASSERT_EQ(text.back(), '\n');
    }
    const auto listing = history::readHistory(readText(file.path()));
    EXPECT_TRUE(listing.notes.empty()) << "only whole records";
    ASSERT_FALSE(listing.records.empty());
    // The kept ones are the newest, in order, ending with the last one written.
    const int kept = static_cast<int>(listing.records.size());
    EXPECT_LT(kept, c.records) << "some were dropped at limit " << c.limit;
    for (int k = 0; k < kept; ++k)
      EXPECT_EQ(listing.records[k].technician, "w0-" + std::to_string(c.records - kept + k));
    // No more were dropped than needed: one more old record would not have fitted.
    const size_t oneMore = history::recordLine(numbered(0, c.records - kept - 1,
                                                        c.padding + (c.records - kept - 1) % 7))
                               .size();
    EXPECT_GT(readText(file.path()).size() + oneMore, c.limit);
    EXPECT_FALSE(std::filesystem::exists(file.path() + ".tmp"));
  }
}

TEST(HistoryFile, TwoProcessesTrimmingAtOnceLoseNoRecord) {
  TempDir dir;
  const std::string path = dir / "history.jsonl";
  constexpr int kWriters = 2;
  constexpr int kEach = 200;  // records of about 500 bytes
  // Holds fewer records than both write, more than one writes: trims often, keeps both.
  constexpr size_t kLimit = 128 * 1024;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HistoryFile file(path, kLimit);
      for (int i = 0; i < kEach; ++i)
        if (file.append(history::recordLine(numbered(w, i, 100)))) _exit(1);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto listing = history::readHistory(readText(path));
  EXPECT_TRUE(listing.notes.empty());
  // Of each writer the file keeps an unbroken run that ends with its last record: a record lost
  // to a trim racing an append would leave a gap.
  std::map<int, std::vector<int>> seen;
  for (const SessionRecord& r : listing.records) {
    int w = 0, n = 0;
    ASSERT_EQ(std::sscanf(r.technician.c_str(), "w%d-%d", &w, &n), 2);
    seen[w].push_back(n);
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWriters));
  for (auto& [w, numbers] : seen) {
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), kEach - 1) << "writer " << w;
    for (size_t k = 1; k < numbers.size(); ++k)
      EXPECT_EQ(numbers[k], numbers[k - 1] + 1) << "writer " << w << " lost a record";
  }
}

// ---- reading ----

TEST(HistoryRead, ADamagedLineIsSkippedWithANote) {
  const std::string good = history::recordLine(numbered(0, 1));
  struct Case {
    std::string line;
    std::string note;
  } cases[] = {
      {"not json at all", "line 2 skipped: "},
      {"{\"started\":\"2027-01-02T10:00:00Z\"", "line 2 skipped: invalid JSON"},
      {R"({"started":"yesterday","ended":"2027-01-02T10:00:00Z","mode":"attended"})",
       "line 2 skipped: no valid start and end time"},
      {R"({"started":"2027-01-02T10:00:00Z","ended":"2027-01-02T10:00:00Z","mode":"x"})",
       "line 2 skipped: unknown mode"},
      {std::string("\x01\x02\xff\xfe\x1b[31m", 8), "line 2 skipped: "},
      {"[1,2,3]", "line 2 skipped: "},
  };
  for (const Case& c : cases) {
    const auto listing = history::readHistory(good + c.line + "\n\n" + good);
    ASSERT_EQ(listing.records.size(), 2u) << c.line;
    ASSERT_EQ(listing.notes.size(), 1u) << c.line;
    EXPECT_EQ(listing.notes[0].rfind(c.note, 0), 0u) << listing.notes[0];
    EXPECT_EQ(listing.notes[0].find('\x1b'), std::string::npos) << "the note is safe to print";
  }
}

TEST(HistoryRead, TheTableShowsLocalTimesAndEverythingThatMoved) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC, without needing the zone files
  tzset();
  SessionRecord r = numbered(0, 0);
  r.started = at(1798000000);  // 2026-12-23T04:26:40Z
  r.ended = at(1798000754);
  r.endReason = "You ended the session.";
  r.technician = "tech@example.com\x1b[2J";
  r.allowed = {true, true, true};
  r.received = {{"up.bin", "/home/u/share", 4195081, "3f2a9b0c1d2e"}};
  r.sent = {{"/home/u/share/down.bin", 512}};
  r.clipboard = {2, 1, 0, 3};
  SessionRecord u;
  u.attended = false;
  u.technician = "conn-42";
  u.started = u.ended = at(1798000800);
  u.endReason = "The technician disconnected.";
  const std::string table = history::historyTable({{r, u}, {}});
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  for (const char* want : {
           "Session 1 (attended, with a support code)\n",
           "  Started:      2026-12-23 06:26:40 UTC\n",
           "  Ended:        2026-12-23 06:39:14 UTC\n",
           "  Why it ended: You ended the session.\n",
           "  Technician:   tech@example.com\\x1b[2J\n",
           "  Allowed:      screen, keyboard and mouse, copy and paste, files\n",
           "  Received:     up.bin in /home/u/share, 4.0 MiB (4195081 bytes), SHA-256 "
           "3f2a9b0c1d2e…\n",
           "  Sent:         /home/u/share/down.bin, 512 bytes\n",
           "  Clipboard:    2 texts to the technician, 1 from the technician\n",
           "  Copied files: 0 lists to the technician, 3 from the technician\n",
           "Session 2 (unattended)\n",
           "  Technician ID: conn-42\n",
           "  Allowed:      screen only (view)\n",
           "  Received:     no files\n",
       })
    EXPECT_NE(table.find(want), std::string::npos) << want << "\nin:\n" << table;
}

TEST(HistoryRead, PrintingAFileWithADamagedLineNotesItAndGoesOn) {
  TempDir dir;
  const std::string path = dir / "history.jsonl";
  {
    std::ofstream(path) << history::recordLine(numbered(0, 1)) << "garbage\n"
                        << history::recordLine(numbered(0, 2));
  }
  const std::string outPath = dir / "out", errPath = dir / "err";
  std::FILE* out = std::fopen(outPath.c_str(), "w");
  std::FILE* err = std::fopen(errPath.c_str(), "w");
  EXPECT_EQ(history::printHistory(path, out, err), 0);
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(count(readText(outPath), "Session "), 2u);
  EXPECT_EQ(readText(errPath).rfind("line 2 skipped: ", 0), 0u) << readText(errPath);
  EXPECT_EQ(count(readText(errPath), "\n"), 1u);

  out = std::fopen(outPath.c_str(), "w");
  err = std::fopen(errPath.c_str(), "w");
  EXPECT_EQ(history::printHistory(dir / "none.jsonl", out, err), 0);
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(readText(outPath).rfind("No sessions recorded yet", 0), 0u);
}

// ---- a history that cannot be written ----

// Runs `body` in a child process (which may change its mount namespace or file-system user);
// its exit status, or -1 when it did not end within a minute.
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

constexpr int kNoNamespace = 77;

// A mount namespace of this process's own: as root directly, otherwise inside a user namespace.
bool ownMounts() {
  if (geteuid() != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  } else if (unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(HistoryUnwritable, TheSessionGoesOnAndTheLogSaysWhyOnce) {
  struct Case {
    std::string name;
    // Makes `state` (the state folder) unwritable in the child; false: cannot here.
    std::function<bool(const std::string& state)> spoil;
    std::string why;  // the system's reason the log gives
  } cases[] = {
      {"a state folder without write access (0500)",
       [](const std::string& state) {
         if (chmod(state.c_str(), 0500) != 0) return false;
         // Root passes any mode: as root the child checks files as the folder's owner would,
         // who may go through the folders above it.
         if (geteuid() == 0) {
           if (chown(state.c_str(), 65534, 65534) != 0) return false;
           if (chmod(parentFolder(state).c_str(), 0711) != 0) return false;
           setfsgid(65534);
           setfsuid(65534);
         }
         return true;
       },
       "Permission denied"},
      {"a read-only bind mount",
       [](const std::string& state) {
         return ownMounts() &&
                mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                mount(nullptr, state.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) ==
                    0;
       },
       "Read-only file system"},
      {"a full file system",
       [](const std::string& state) {
         if (!ownMounts() || mount("tmpfs", state.c_str(), "tmpfs", 0, "size=12k") != 0)
           return false;
         std::ofstream fill(state + "/fill", std::ios::binary);
         const std::string block(4096, 'f');
         for (int i = 0; i < 64 && fill; ++i)
           fill.write(block.data(), static_cast<std::streamsize>(block.size()));
         return true;
       },
       "No space left on device"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string state = dir / "state";
    const std::string logPath = dir / "host.log";
    std::filesystem::create_directories(state);
    const int status = inChild([&]() -> int {
      if (processLog().open(logPath)) return 10;
      if (!c.spoil(state)) return kNoNamespace;
      auto file = std::make_shared<const HistoryFile>(state + "/ostrane-velloq/history.jsonl");
      // Two sessions run and end as if nothing were wrong.
      for (int i = 0; i < 2; ++i) {
        SessionRig rig(file, "tech@example.com");
        if (rig.session->Start()) return 11;
        rig.session->Close();
        if (rig.hub->callsOf("CloseSession") != 1) return 12;
      }
      processLog().close();
      setfsuid(0);
      const std::string log = readText(logPath);
      if (count(log, "history: the session's record was not written") != 1) return 13;
      if (log.find(c.why) == std::string::npos) return 15;
      if (std::filesystem::exists(state + "/ostrane-velloq/history.jsonl") &&
          !readText(state + "/ostrane-velloq/history.jsonl").empty())
        return 14;
      return 0;
    });
    chmod(state.c_str(), 0700);
    if (status == kNoNamespace) OV_SKIP_OR_FAIL(c.name + ": no mount namespace for this test");
    EXPECT_EQ(status, 0) << c.name
                         << " (10: no log, 11: no start, 12: no ending, 13: not logged once, 14: "
                            "written after all, 15: another reason, -1: hung)";
  }
}

}  // namespace
}  // namespace ov
