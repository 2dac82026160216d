#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/sync.h"

namespace ov {
namespace {

constexpr std::string_view kRequest = "request-code\n";

// A display name made safe for a file name (":0" stays, "/" and the like become "_").
std::string displayStem(const char* display) {
  // An unset or empty DISPLAY counts as ":0"; "/tmp/x:0" becomes "_tmp_x:0".
  std::string d = display && *display ? display : ":0";
  for (char& c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '.' || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return d;
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, which the copy of size() + 1 bytes includes.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a file found at one of our names is ours to use: in a shared folder (/tmp) another
// user may have made it first, to hold the lock or to hear our requests.
bool ownedByUs(const struct stat& st) {
  return st.st_uid == ::geteuid();
}

void logForeign(const std::string& path, const struct stat& st, const char* what) {
  logf("single instance: %s is owned by user %u, not by this user: %s", path.c_str(),
       static_cast<unsigned>(st.st_uid), what);
}

}  // namespace

LinuxSingleInstance::LinuxSingleInstance(std::string dir, std::string stem, uid_t owner)
    : socketPath_(dir + "/" + stem + ".sock"),
      lockPath_(dir + "/" + stem + ".lock"),
      owner_(owner) {}

std::unique_ptr<LinuxSingleInstance> LinuxSingleInstance::forCurrentDisplay(
    const std::string& runtimeDir) {
  std::string display = displayStem(std::getenv("DISPLAY"));
  if (!runtimeDir.empty()) {
    return std::make_unique<LinuxSingleInstance>(runtimeDir, "ostrane-velloq-" + display);
  }
  // /tmp is shared by every user: the name carries the user id.
  return std::make_unique<LinuxSingleInstance>(
      "/tmp", "ostrane-velloq-" + std::to_string(getuid()) + "-" + display);
}

LinuxSingleInstance::~LinuxSingleInstance() {
  if (server_.joinable()) {
    server_.request_stop();
    server_.join();
  }
  // The socket file is removed while the lock is still held; once the lock is released, the path
  // could already belong to a new copy.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool LinuxSingleInstance::claim() {
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) return true;  // no lock: run as the only copy
  struct stat st {};
  if (::fstat(lockFd_, &st) != 0 || !S_ISREG(st.st_mode) || !ownedByUs(st)) {
    logForeign(lockPath_, st, "not using it; this copy runs without a single-instance lock");
    ::close(lockFd_);
    lockFd_ = -1;
    return true;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return true;
    ::close(lockFd_);
    lockFd_ = -1;
    askRunningCopy();
    return false;
  }
  // We own the lock: whatever socket of ours is left belongs to a copy that has ended. Another
  // user's file there is left alone (and taken for nothing).
  struct stat left {};
  if (::lstat(socketPath_.c_str(), &left) == 0) {
    if (!ownedByUs(left)) {
      logForeign(socketPath_, left, "not removing it; a second start will not reach this copy");
      return true;
    }
    ::unlink(socketPath_.c_str());
  }
  sockaddr_un addr{};
  if (!fillAddress(socketPath_, addr)) return true;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return true;
  }
  listenFd_ = fd;
  server_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  return true;
}

void LinuxSingleInstance::setOnCodeRequested(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

bool LinuxSingleInstance::askRunningCopy() {
  sockaddr_un addr{};
  if (!fillAddress(socketPath_, addr)) return false;
  // Our request goes only to a socket of this user's.
  struct stat st {};
  if (::lstat(socketPath_.c_str(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || !ownedByUs(st)) {
    logForeign(socketPath_, st, "not asking it for a code");
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(kRequest.size());
  ::close(fd);
  return ok;
}

void LinuxSingleInstance::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 200 ms limit lets the loop notice a stop request even when nobody connects.
    int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handleClient(client);
    ::close(client);
  }
}

void LinuxSingleInstance::handleClient(int fd) {
  // Only the owner's own programs may ask.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  if (cred.uid != owner_) {
    logf("single instance: refused a request from user %d", cred.uid);
    return;
  }
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  size_t got = 0;
  while (got < kRequest.size()) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (std::string_view(buf, got) != kRequest) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  logf("second instance asked for a code");
  if (handler) spawnDetached("code request", std::move(handler));
}

}  // namespace ov
