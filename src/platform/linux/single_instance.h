#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/single_instance.h"

namespace ov {

// One copy per user and X display: a Unix-domain socket guarded by an flock()ed lock file
// beside it. A later copy connects, sends "request-code" and quits. Only the owner's own
// programs are heard: the socket is private to the owner, and a peer of another user that reaches
// it all the same is refused by its credentials.
class LinuxSingleInstance final : public SingleInstance {
 public:
  // `dir` holds the socket and lock ($XDG_RUNTIME_DIR, else /tmp); `name` is the file name
  // stem, e.g. "ostrane-velloq-:0" (or with the user id in /tmp). `owner` is the user whose
  // requests count: the one running this process.
  LinuxSingleInstance(std::string dir, std::string stem, uid_t owner = ::getuid());
  ~LinuxSingleInstance() override;

  // The socket and lock for this user and the display in $DISPLAY.
  static std::unique_ptr<LinuxSingleInstance> forCurrentDisplay(const std::string& runtimeDir);

  bool claim() override;
  void setOnCodeRequested(std::function<void()> handler) override;

  const std::string& socketPath() const { return socketPath_; }
  const std::string& lockPath() const { return lockPath_; }

 private:
  void serve(std::stop_token stop);
  void handleClient(int fd);
  bool askRunningCopy();

  std::string socketPath_;
  std::string lockPath_;
  const uid_t owner_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  std::mutex mu_;  // guards handler_
  std::function<void()> handler_;
  std::jthread server_;
};

}  // namespace ov
