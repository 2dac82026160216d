#pragma once
// In-memory places, secret box and autostart entry for unit tests of the unattended area.

#include <mutex>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/places.h"
#include "platform/secret_box.h"

namespace ov {

// Places from fixed texts.
struct FakePlaces final : Places {
  std::string temp = "/tmp", data, config, autostart, downloads, runtime;
  std::string host = "test-host";
  std::string os = "Test OS, kernel 1.0 (Velloq for Linux)";
  std::string exe;
  std::vector<std::string> roots;
  std::string tempDir() const override { return temp; }
  std::string dataDir() const override { return data; }
  std::string configDir() const override { return config; }
  std::string autostartDir() const override { return autostart; }
  std::string downloadsDir() const override { return downloads; }
  std::vector<std::string> drives() const override { return roots; }
  std::string runtimeDir() const override { return runtime; }
  std::string hostName() const override { return host; }
  std::string osDescription() const override { return os; }
  std::string ownExecutable() const override { return exe; }
};

// A reversible box under a named key: a blob opens only under the key it was made with. A set
// failure makes protect fail; unprotect calls are counted.
class FakeSecretBox final : public SecretBox {
 public:
  explicit FakeSecretBox(std::string key = "k1") : key_(std::move(key)) {}
  Result<std::string> protect(std::string_view plain) override;
  Result<std::string> unprotect(std::string_view blob) override;
  Error forget() override;

  void failProtect(Error e);
  int forgetCalls() const;
  // Makes unprotect fail with `e` (none: opens again), as a keyring that does not answer.
  void failUnprotect(Error e);
  int unprotectCalls() const;

 private:
  const std::string key_;
  mutable std::mutex mu_;  // guards the errors and counts below
  Error protectError_;
  Error unprotectError_;
  int unprotects_ = 0;
  int forgets_ = 0;
};

// Records the entry it is asked to write; a set failure makes write or remove fail.
class FakeAutostart final : public Autostart {
 public:
  Result<std::string> entryPath() const override { return std::string("/fake/autostart.desktop"); }
  Error write(const std::string& program, const std::string& argument,
              const std::string& description) override;
  Error remove() override;

  struct Entry {
    std::string program, argument, description;
  };
  bool present() const;
  Entry entry() const;
  void failWrite(Error e);
  void failRemove(Error e);

 private:
  mutable std::mutex mu_;  // guards everything below
  bool present_ = false;
  Entry entry_;
  Error writeError_, removeError_;
};

}  // namespace ov
