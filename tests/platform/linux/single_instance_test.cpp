// The single-instance socket and lock on a real file system: who may ask the running copy for a
// code, and what planted links in place of its files do.

#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "no_skips.h"

namespace ov {
namespace {

constexpr uid_t kNobody = 65534;
constexpr std::string_view kRequest = "request-code\n";
constexpr std::string_view kHeard = "second instance asked for a code";

// A fresh folder in /tmp that other users may pass through but not list, removed at the end.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/ov-single-XXXXXX";
    path_ = ::mkdtemp(name) ? name : "";
    ::chmod(path_.c_str(), 0711);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The running copy with its process log in the scratch folder and a count of the requests it
// acted on.
struct Running {
  explicit Running(const Scratch& dir, uid_t owner = ::getuid())
      : logPath(dir.at("log")), instance(dir.path(), "ostrane-velloq-:97", owner) {
    EXPECT_FALSE(processLog().open(logPath));
    instance.setOnCodeRequested([this] { ++heard; });
  }
  ~Running() { processLog().close(); }
  std::string log() const { return readText(logPath); }

  std::string logPath;
  LinuxSingleInstance instance;
  std::atomic<int> heard{0};
};

// Connects to `path`, sends a code request and waits until the other side has closed. 0 when
// the request was delivered, else the errno of the connect.
int askOnce(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  (void)::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buf[16];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return 0;
}

// askOnce from a child process running as `uid`; its result, or -1 when the child could not
// become that user.
int askAs(uid_t uid, const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::getuid() != uid) {
      ::_exit(255);
    }
    ::_exit(askOnce(path));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// What the log says of requests the running copy refused or acted on.
bool logsRefusalOf(const Running& r, uid_t uid) {
  return r.log().find("single instance: refused a request from user " + std::to_string(uid)) !=
         std::string::npos;
}
bool logsHeard(const Running& r) {
  return r.log().find(kHeard) != std::string::npos;
}

// The copy hears requests only from its owner's programs. The copy here is owned by a user id
// that is not the test's, so the test's own connection is another user's.
TEST(SingleInstancePeers, OnlyTheOwnersRequestsAreActedOn) {
  struct Case {
    const char* name;
    bool ownedByTest;
  };
  for (const Case& c : {Case{"the owner asks", true}, Case{"another user asks", false}}) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const uid_t me = ::getuid();
    const uid_t other = me == kNobody ? kNobody - 1 : kNobody;
    Running running(dir, c.ownedByTest ? me : other);
    ASSERT_TRUE(running.instance.claim());
    ASSERT_EQ(askOnce(running.instance.socketPath()), 0);
    // The copy has judged the request once it closed the connection, and logs either way.
    if (c.ownedByTest) {
      EXPECT_TRUE(logsHeard(running));
      EXPECT_FALSE(logsRefusalOf(running, me));
      for (int i = 0; i < 500 && running.heard.load() == 0; ++i)
        ::usleep(10000);
      EXPECT_EQ(running.heard.load(), 1);
    } else {
      EXPECT_TRUE(logsRefusalOf(running, me)) << running.log();
      EXPECT_FALSE(logsHeard(running)) << running.log();
      EXPECT_EQ(running.heard.load(), 0);
    }
  }
}

// A program of another user (nobody) is kept out by the socket's mode; with the mode widened it
// reaches the socket and is refused by its credentials. Either way the copy does not act, and
// its own user's next copy is still heard.
TEST(SingleInstancePeers, AProgramOfAnotherUserIsRefused) {
  // CI runs as root; elsewhere a user who is not root skips it.
  if (::geteuid() != 0)
    OV_SKIP_OR_FAIL("this test connects as the user nobody (65534), which takes root");
  struct Case {
    const char* name;
    mode_t socketMode;  // 0: as claim left it
    int connectResult;
  };
  const Case cases[] = {
      {"the socket as it is made", 0, EACCES},
      {"a socket anyone may open", 0666, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    Running running(dir);
    ASSERT_TRUE(running.instance.claim());
    if (c.socketMode) {
      ASSERT_EQ(::chmod(running.instance.socketPath().c_str(), c.socketMode), 0);
    }
    EXPECT_EQ(askAs(kNobody, running.instance.socketPath()), c.connectResult);
    if (c.connectResult == 0) {
      EXPECT_TRUE(logsRefusalOf(running, kNobody)) << running.log();
    }
    EXPECT_FALSE(logsHeard(running)) << running.log();
    EXPECT_EQ(running.heard.load(), 0);

    LinuxSingleInstance second(dir.path(), "ostrane-velloq-:97");
    EXPECT_FALSE(second.claim());
    for (int i = 0; i < 500 && running.heard.load() == 0; ++i)
      ::usleep(10000);
    EXPECT_EQ(running.heard.load(), 1);
  }
}

// A symbolic link planted where the lock or the socket belongs is not followed: its target keeps
// its content and mode, a missing target is not created, and the copy still starts.
TEST(SingleInstanceFiles, PlantedLinksAreNotFollowed) {
  struct Case {
    const char* name;
    const char* linkAt;  // "lock" or "sock"
    bool targetExists;
  };
  const Case cases[] = {
      {"lock to a file", "lock", true},
      {"lock to nothing", "lock", false},
      {"socket to a file", "sock", true},
      {"socket to nothing", "sock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string target = dir.at("victim");
    if (c.targetExists) {
      writeText(target, "precious\n");
      ::chmod(target.c_str(), 0644);
    }
    LinuxSingleInstance instance(dir.path(), "ostrane-velloq-:97");
    const std::string link =
        std::string(c.linkAt) == "lock" ? instance.lockPath() : instance.socketPath();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << std::strerror(errno);

    EXPECT_TRUE(instance.claim());

    struct stat st {};
    if (!c.targetExists) {
      EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the link's target was created";
      continue;
    }
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readText(target), "precious\n");
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the link's target was locked";
    ::close(fd);
    if (std::string(c.linkAt) == "lock") {
      EXPECT_TRUE(isLink(link));
    }
  }
}

// In a shared folder another user may make the lock or the socket first. Such a file is not
// used, not removed and not asked anything; the copy starts on its own and the log says why.
TEST(SingleInstanceFiles, AnotherUsersFilesAtOurNamesAreRefused) {
  // CI runs as root; elsewhere a user who is not root skips it.
  if (::geteuid() != 0)
    OV_SKIP_OR_FAIL("this test hands files to the user nobody (65534), which takes root");
  struct Case {
    const char* name;
    const char* plantedAt;  // "lock" or "sock"
    bool socket;            // a listening socket rather than a plain file
  };
  const Case cases[] = {
      {"a lock anyone may write", "lock", false},
      {"a file where the socket goes", "sock", false},
      {"a socket where ours goes", "sock", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    Running r(dir);
    const bool atLock = std::string(c.plantedAt) == "lock";
    const std::string planted = atLock ? r.instance.lockPath() : r.instance.socketPath();
    int listener = -1;
    if (c.socket) {
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, planted.c_str(), planted.size() + 1);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listener, 4), 0);
    } else {
      writeText(planted, "someone else's\n");
    }
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);

    EXPECT_TRUE(r.instance.claim()) << "the copy must start on its own";

    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0) << "the other user's file was removed";
    EXPECT_EQ(st.st_uid, kNobody);
    if (!c.socket) {
      EXPECT_EQ(readText(planted), "someone else's\n");
    }
    EXPECT_NE(r.log().find("single instance: " + planted + " is owned by user 65534"),
              std::string::npos)
        << r.log();
    if (listener >= 0) ::close(listener);
  }
}

// A copy that holds the lock but whose socket was replaced by another user's is not asked:
// the second start's request never reaches the other user.
TEST(SingleInstanceFiles, ASecondStartDoesNotAskAnotherUsersSocket) {
  // CI runs as root; elsewhere a user who is not root skips it.
  if (::geteuid() != 0)
    OV_SKIP_OR_FAIL("this test hands a socket to the user nobody (65534), which takes root");
  Scratch dir;
  Running first(dir);
  ASSERT_TRUE(first.instance.claim());
  const std::string path = first.instance.socketPath();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);

  LinuxSingleInstance second(dir.path(), "ostrane-velloq-:97");
  EXPECT_FALSE(second.claim()) << "the lock is held: the second start must not run on";
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0)
      << "the other user's socket was asked";
  EXPECT_NE(first.log().find("not asking it for a code"), std::string::npos) << first.log();
  ::close(listener);
}

}  // namespace
}  // namespace ov
