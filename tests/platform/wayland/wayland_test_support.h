#pragma once
// What the tests on the headless GNOME desktop (tests/support/with-wayland.sh) share: child
// processes read line by line (the test window, the robot, command-line tools) and the test
// window's colour.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.h"

namespace ov {

using namespace std::chrono_literals;

// The process's log in a file of one test's own, for reading what the backend logged; printed
// when the test failed, removed afterwards.
class TestLog {
 public:
  // Starts logging into /tmp/<prefix>-XXXXXX; false when the file could not be made or opened.
  bool open(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) return false;
    ::close(fd);
    name_ = pattern;
    return !processLog().open(name_);
  }
  void close(bool printIt) {
    processLog().close();
    if (printIt) std::fprintf(stderr, "log:\n%s\n", text().c_str());
    if (!name_.empty()) unlink(name_.c_str());
  }
  std::string text() const {
    std::ifstream in(name_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string name_;
};

// A child process with its standard output (and its errors, when asked) on a pipe; ended by its
// pid.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, bool errorsToo = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      if (errorsToo) dup2(fds[1], 2);
      std::vector<char*> args;
      for (auto& a : argv)
        args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads lines until one satisfies `want` or `limit` passed; the lines read are kept.
  bool waitForLine(const std::function<bool(const std::string&)>& want,
                   std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; seen_ < lines_.size(); seen_++)
        if (want(lines_[seen_])) {
          seen_++;
          return true;
        }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      partial_.append(buf, n);
      for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }
  bool waitForLine(const std::string& line, std::chrono::milliseconds limit) {
    return waitForLine([&](const std::string& l) { return l == line; }, limit);
  }
  const std::vector<std::string>& lines() const { return lines_; }
  void signal(int number) {
    if (pid_ > 0) kill(pid_, number);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t seen_ = 0;
};

// The window's colour, and the same in frame order (blue, green, red).
constexpr const char* kColour = "20C060";
constexpr std::uint8_t kB = 0x60, kG = 0xC0, kR = 0x20;

inline bool centreHasColour(const std::vector<std::uint8_t>& frame, int width, int height) {
  std::size_t at = (static_cast<std::size_t>(height / 2) * width + width / 2) * 4;
  return frame.size() > at + 3 && frame[at] == kB && frame[at + 1] == kG && frame[at + 2] == kR;
}

}  // namespace ov
