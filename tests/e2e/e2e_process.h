#pragma once
// Child processes for the end-to-end tests: started with pipes on stdin and stdout (stderr goes
// to the test's own), read line by line with a time limit, stopped by their id.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ov::e2e {

class Child {
 public:
  // Starts `argv` in `dir` (empty: the current folder); nothing when it cannot start.
  static std::optional<Child> start(const std::vector<std::string>& argv,
                                    const std::string& dir = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  // The next line of its standard output, without the line end; nothing at its end or after
  // `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  bool writeLine(const std::string& line);
  // Sends SIGTERM, waits up to `grace`, then SIGKILL; the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the end; nothing after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  bool exited_ = false;
  int status_ = 0;
};

// Runs a command line through the shell and gives its exit status.
int runShell(const std::string& command);
// A port on 127.0.0.1 that was free a moment ago.
int freePort();
// True once a TCP connection to 127.0.0.1:`port` succeeds, within `limit`.
bool waitListening(int port, std::chrono::milliseconds limit);

}  // namespace ov::e2e
