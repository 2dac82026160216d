#include "session/history.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/utf8.h"

namespace ov::history {
namespace {

constexpr std::string_view kFolderName = "ostrane-velloq";
constexpr std::string_view kFileName = "history.jsonl";
constexpr std::string_view kLockName = "history.lock";
// Another instance holds the lock only while it appends or trims; a lock held longer than this
// belongs to a writer that hangs, and this record is given up rather than the session held.
constexpr auto kLockWait = std::chrono::seconds(3);
constexpr auto kLockRetry = std::chrono::milliseconds(20);

// At most kMaxFieldBytes, never inside a character; invalid bytes become U+FFFD.
std::string cut(std::string_view text) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t length = utf8DecodeOne(text.substr(end)).length;
    if (end + length > kMaxFieldBytes) break;
    end += length;
  }
  return utf8Sanitize(text.substr(0, end));
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string(std::strerror(errno)));
    if (n == 0) return Error("no progress");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readAll(int fd, off_t size) {
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// The lock file beside the history, held with flock for as long as this object lives.
class WriterLock {
 public:
  Error take(const std::string& path) {
    fd_.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_.fd < 0) return fileError("open", path, errno);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (flock(fd_.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return fileError("lock", path, errno);
      if (std::chrono::steady_clock::now() >= deadline)
        return Error("lock " + path + ": another writer holds it");
      std::this_thread::sleep_for(kLockRetry);
    }
    return {};
  }

 private:
  Fd fd_;  // closing it lets go of the lock
};

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string sizeText(std::int64_t bytes) {
  if (bytes < 1024) return format("%d bytes", bytes);
  const char* units[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 2) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s (%lld bytes)", value, units[unit],
                static_cast<long long>(bytes));
  return buf;
}

std::string localText(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// Text from a record as a terminal shows it safely: no control characters.
std::string shown(std::string_view text) {
  return logSafeText(text, kMaxFieldBytes * 4);
}

std::string allowedText(const Allowed& a) {
  std::string out = a.control ? "screen, keyboard and mouse" : "screen only (view)";
  if (a.clipboard) out += ", copy and paste";
  if (a.files) out += ", files";
  return out;
}

}  // namespace

// ---- records ----

std::string utcText(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<WallTime> parseUtcText(std::string_view text) {
  if (text.size() != 20) return std::nullopt;
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t secs = timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

std::string recordLine(const SessionRecord& r) {
  json::OrderedJson j;
  j["started"] = utcText(r.started);
  j["ended"] = utcText(r.ended);
  j["endReason"] = r.endReason;
  j["mode"] = r.attended ? "attended" : "unattended";
  j["technician"] = r.technician;
  j["allowed"] = {{"control", r.allowed.control},
                  {"clipboard", r.allowed.clipboard},
                  {"files", r.allowed.files}};
  json::OrderedJson received = json::OrderedJson::array();
  for (const ReceivedFile& f : r.received)
    received.push_back(
        {{"name", f.name}, {"folder", f.folder}, {"size", f.size}, {"sha256", f.sha256}});
  j["received"] = std::move(received);
  json::OrderedJson sent = json::OrderedJson::array();
  for (const SentFile& f : r.sent)
    sent.push_back({{"path", f.path}, {"size", f.size}});
  j["sent"] = std::move(sent);
  j["receivedNotListed"] = r.receivedNotListed;
  j["sentNotListed"] = r.sentNotListed;
  j["clipboard"] = {{"textsToTechnician", r.clipboard.textsToTechnician},
                    {"textsFromTechnician", r.clipboard.textsFromTechnician},
                    {"fileListsToTechnician", r.clipboard.fileListsToTechnician},
                    {"fileListsFromTechnician", r.clipboard.fileListsFromTechnician}};
  return json::dump(j) + "\n";
}

Error fromJson(const json::Object& obj, ReceivedFile& out) {
  if (Error e = obj.get("name", out.name)) return e;
  if (Error e = obj.get("folder", out.folder)) return e;
  if (Error e = obj.get("size", out.size)) return e;
  return obj.get("sha256", out.sha256);
}

Error fromJson(const json::Object& obj, SentFile& out) {
  if (Error e = obj.get("path", out.path)) return e;
  return obj.get("size", out.size);
}

Error fromJson(const json::Object& obj, Allowed& out) {
  if (Error e = obj.get("control", out.control)) return e;
  if (Error e = obj.get("clipboard", out.clipboard)) return e;
  return obj.get("files", out.files);
}

Error fromJson(const json::Object& obj, ClipboardCounts& out) {
  if (Error e = obj.get("textsToTechnician", out.textsToTechnician)) return e;
  if (Error e = obj.get("textsFromTechnician", out.textsFromTechnician)) return e;
  if (Error e = obj.get("fileListsToTechnician", out.fileListsToTechnician)) return e;
  return obj.get("fileListsFromTechnician", out.fileListsFromTechnician);
}

Result<SessionRecord> parseRecordLine(std::string_view line) {
  auto obj = json::Object::parse(line);
  if (!obj) return obj.error();
  SessionRecord r;
  std::string started, ended, mode;
  if (Error e = obj->get("started", started)) return e;
  if (Error e = obj->get("ended", ended)) return e;
  if (Error e = obj->get("mode", mode)) return e;
  auto startedAt = parseUtcText(started);
  auto endedAt = parseUtcText(ended);
  if (!startedAt || !endedAt) return Error("no valid start and end time");
  if (mode != "attended" && mode != "unattended") return Error("unknown mode");
  r.started = *startedAt;
  r.ended = *endedAt;
  r.attended = mode == "attended";
  if (Error e = obj->get("endReason", r.endReason)) return e;
  if (Error e = obj->get("technician", r.technician)) return e;
  if (Error e = obj->get("allowed", r.allowed)) return e;
  if (Error e = obj->get("received", r.received)) return e;
  if (Error e = obj->get("sent", r.sent)) return e;
  if (Error e = obj->get("receivedNotListed", r.receivedNotListed)) return e;
  if (Error e = obj->get("sentNotListed", r.sentNotListed)) return e;
  if (Error e = obj->get("clipboard", r.clipboard)) return e;
  return r;
}

// ---- one session's activity ----

SessionActivity::SessionActivity(bool attended, std::string technician, WallTime started) {
  record_.attended = attended;
  record_.technician = cut(technician);
  record_.started = started;
}

void SessionActivity::fileReceived(std::string_view name, std::string_view folder,
                                   std::int64_t size, std::string_view sha256Hex) {
  std::lock_guard lock(mu_);
  if (taken_.load()) return;
  if (record_.received.size() >= kMaxListedFiles) {
    ++record_.receivedNotListed;
    return;
  }
  record_.received.push_back(
      {cut(name), cut(folder), size, std::string(sha256Hex.substr(0, kShaPrefixDigits))});
}

void SessionActivity::fileSent(std::string_view path, std::int64_t size) {
  std::lock_guard lock(mu_);
  if (taken_.load()) return;
  if (record_.sent.size() >= kMaxListedFiles) {
    ++record_.sentNotListed;
    return;
  }
  record_.sent.push_back({cut(path), size});
}

void SessionActivity::clipboardText(Direction direction) {
  std::lock_guard lock(mu_);
  if (taken_.load()) return;
  ++(direction == Direction::kToTechnician ? record_.clipboard.textsToTechnician
                                           : record_.clipboard.textsFromTechnician);
}

void SessionActivity::clipboardFiles(Direction direction) {
  std::lock_guard lock(mu_);
  if (taken_.load()) return;
  ++(direction == Direction::kToTechnician ? record_.clipboard.fileListsToTechnician
                                           : record_.clipboard.fileListsFromTechnician);
}

void SessionActivity::noteEnding(std::string_view reason) {
  if (reason.empty()) return;
  std::lock_guard lock(mu_);
  if (record_.endReason.empty()) record_.endReason = cut(reason);
}

std::optional<SessionRecord> SessionActivity::take(const Allowed& allowed, WallTime ended,
                                                   std::string_view fallbackReason) {
  bool expected = false;
  if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
  std::lock_guard lock(mu_);
  SessionRecord out = std::move(record_);
  out.allowed = allowed;
  out.ended = ended;
  if (out.endReason.empty()) out.endReason = cut(fallbackReason);
  return out;
}

// ---- the file ----

std::string defaultHistoryPath() {
  std::string state;
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && s[0] == '/') {
    state = s;
  } else {
    const std::string home = homeFolder();
    if (home.empty()) return {};
    state = home + "/.local/state";
  }
  return state + "/" + std::string(kFolderName) + "/" + std::string(kFileName);
}

HistoryFile::HistoryFile(std::string path, size_t limitBytes, std::chrono::milliseconds writeWait)
    : path_(std::move(path)), limit_(limitBytes), writeWait_(writeWait) {}

Error HistoryFile::append(std::string_view line) const {
  if (path_.empty()) return Error("no home folder for the history");
  if (line.size() > limit_) return Error("record larger than the history's limit");
  const std::string folder = parentFolder(path_);
  if (Error e = makePrivateFolder(folder, 0700)) return e;
  WriterLock lock;
  if (Error e = lock.take(folder + "/" + std::string(kLockName))) return e;

  Fd file{open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return fileError("open", path_, errno);
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return fileError("stat", path_, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
    return Error(path_ + " is not this user's own file");
  if ((st.st_mode & 0777) != 0600 && fchmod(file.fd, 0600) != 0)
    return fileError("chmod", path_, errno);

  // A record cut short by a crash is not glued to the next one.
  char last = '\n';
  if (st.st_size > 0 && pread(file.fd, &last, 1, st.st_size - 1) != 1) last = '\n';
  std::string data = last == '\n' ? std::string(line) : "\n" + std::string(line);

  off_t size = st.st_size;
  if (static_cast<size_t>(size) + data.size() > limit_) {
    if (Error e = trim(file.fd, size, line.size())) return e;
    close(file.fd);
    file.fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (file.fd < 0) return fileError("open", path_, errno);
    if (fstat(file.fd, &st) != 0) return fileError("stat", path_, errno);
    size = st.st_size;
    data = std::string(line);
  }
  if (Error e = writeAll(file.fd, data)) {
    // What went in of this record goes again: the file holds whole records only.
    (void)ftruncate(file.fd, size);
    return e.prefixed("write " + path_);
  }
  (void)fdatasync(file.fd);
  return {};
}

Error HistoryFile::trim(int fd, off_t size, size_t room) const {
  auto text = readAll(fd, size);
  if (!text) return text.error().prefixed("read " + path_);
  // The newest whole records that fit: walk back from the end, line by line.
  const size_t budget = limit_ - room;
  std::string_view all = *text;
  if (!all.empty() && all.back() != '\n') all = all.substr(0, all.rfind('\n') + 1);
  size_t keepFrom = all.size();
  while (keepFrom > 0) {
    // The line that ends just before keepFrom starts after the line feed before it.
    const size_t before = keepFrom >= 2 ? all.rfind('\n', keepFrom - 2) : std::string_view::npos;
    const size_t start = before == std::string_view::npos ? 0 : before + 1;
    if (all.size() - start > budget) break;
    keepFrom = start;
  }
  return writeFileReplacing(path_, all.substr(keepFrom), 0600);
}

void HistoryFile::record(const SessionRecord& record) const {
  // The helper holds copies only: it may outlive this object and the session.
  struct Outcome {
    std::mutex mu;  // guards done and error
    std::condition_variable cv;
    bool done = false;
    Error error;
  };
  auto outcome = std::make_shared<Outcome>();
  spawnDetached("history write",
                [file = HistoryFile(path_, limit_), line = recordLine(record), outcome] {
                  Error e = file.append(line);
                  std::lock_guard lock(outcome->mu);
                  outcome->done = true;
                  outcome->error = std::move(e);
                  outcome->cv.notify_all();
                });
  Error e;
  {
    std::unique_lock lock(outcome->mu);
    if (outcome->cv.wait_for(lock, writeWait_, [&] { return outcome->done; })) {
      e = outcome->error;
    } else {
      e = Error(format("%s did not answer within %d ms; the record follows when it does", path_,
                       static_cast<std::int64_t>(writeWait_.count())));
    }
  }
  if (!e) return;
  // The session goes on without its record; the log says why, once for the whole process.
  static std::atomic<bool> told{false};
  bool expected = false;
  if (told.compare_exchange_strong(expected, true))
    logf("history: the session's record was not written (later failures are not logged): %v", e);
}

// ---- reading ----

Listing readHistory(std::string_view text) {
  Listing out;
  size_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto record = parseRecordLine(line);
    if (record) {
      out.records.push_back(std::move(*record));
    } else {
      out.notes.push_back(format("line %d skipped: %s", static_cast<std::int64_t>(number),
                                 logSafeText(record.error().message(), 200)));
    }
  }
  return out;
}

std::string historyTable(const Listing& listing) {
  std::string out;
  int n = 0;
  for (const SessionRecord& r : listing.records) {
    if (n > 0) out += "\n";
    ++n;
    out += format("Session %d (%s)\n", static_cast<std::int64_t>(n),
                  r.attended ? "attended, with a support code" : "unattended");
    out += "  Started:      " + localText(r.started) + "\n";
    out += "  Ended:        " + localText(r.ended) + "\n";
    out += "  Why it ended: " + shown(r.endReason) + "\n";
    out += std::string(r.attended ? "  Technician:   " : "  Technician ID: ") +
           shown(r.technician) + "\n";
    out += "  Allowed:      " + allowedText(r.allowed) + "\n";
    if (r.received.empty() && r.receivedNotListed == 0) out += "  Received:     no files\n";
    for (const ReceivedFile& f : r.received) {
      out += "  Received:     " + shown(f.name) + " in " + shown(f.folder) + ", " +
             sizeText(f.size) + ", SHA-256 " + shown(f.sha256) + "…\n";
    }
    if (r.receivedNotListed > 0)
      out += format("  Received:     %d more files\n", r.receivedNotListed);
    if (r.sent.empty() && r.sentNotListed == 0) out += "  Sent:         no files\n";
    for (const SentFile& f : r.sent)
      out += "  Sent:         " + shown(f.path) + ", " + sizeText(f.size) + "\n";
    if (r.sentNotListed > 0) out += format("  Sent:         %d more files\n", r.sentNotListed);
    const ClipboardCounts& c = r.clipboard;
    out += format("  Clipboard:    %d texts to the technician, %d from the technician\n",
                  c.textsToTechnician, c.textsFromTechnician);
    out += format("  Copied files: %d lists to the technician, %d from the technician\n",
                  c.fileListsToTechnician, c.fileListsFromTechnician);
  }
  return out;
}

int printHistory(const std::string& path, std::FILE* out, std::FILE* err) {
  auto text = readWholeFile(path);
  if (!text && !isNotFound(text.error())) {
    std::fprintf(err, "ostrane-velloq: the history cannot be read: %s\n",
                 logSafeText(text.error().message()).c_str());
    return 1;
  }
  const Listing listing = readHistory(text ? *text : std::string());
  for (const std::string& note : listing.notes)
    std::fprintf(err, "%s\n", note.c_str());
  if (listing.records.empty()) {
    std::fprintf(out, "No sessions recorded yet (%s).\n", logSafeText(path).c_str());
    return 0;
  }
  std::fprintf(out, "Sessions on this computer, oldest first (%s):\n\n%s",
               logSafeText(path).c_str(), historyTable(listing).c_str());
  return 0;
}

}  // namespace ov::history
