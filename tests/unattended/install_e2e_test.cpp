// The whole install road: the probe program installs itself in a fresh home against the
// development server and a real keyring, is started from its entry as a session would start
// it, and is removed again. Runs under tests/support/with-keyring.sh.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "e2e_process.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::modeOf;
using testing::readFileText;
using testing::runCommand;
using testing::ScratchDir;
using testing::shellQuote;

const std::string kSource = OV_SOURCE_DIR;
const std::string kProbe = OV_PROBE;

// Where the probe logs: the inherited runtime folder when it is this user's private one, else
// the temporary folder under a name with the user's id.
std::string hostLogPath(const std::string& tmp) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (run && run[0] == '/' && ::lstat(run, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
    return std::string(run) + "/ostrane-velloq.log";
  return tmp + "/ostrane-velloq-" + std::to_string(::geteuid()) + ".log";
}

struct FreshHome {
  ScratchDir dir{"ov-install-home"};
  std::string data = dir.path() + "/share dir $x";
  std::string config = dir.path() + "/conf 'q' %p";
  std::string tmp = dir.path() + "/tmp";
  std::string marker = dir.path() + "/signed-in";
  FreshHome() { std::filesystem::create_directories(tmp); }
  std::string env() const {
    return "env HOME=" + shellQuote(dir.path()) + " XDG_DATA_HOME=" + shellQuote(data) +
           " XDG_CONFIG_HOME=" + shellQuote(config) + " TMPDIR=" + shellQuote(tmp) +
           " OV_PROBE_MARKER=" + shellQuote(marker) + " ";
  }
  std::vector<std::string> run(const std::string& args, int* status = nullptr) const {
    std::string out;
    int rc = runCommand(env() + args + " 2>&1", &out);
    if (status) *status = rc;
    std::istringstream in(out);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
      words.push_back(w);
    return words;
  }
  std::string installDir() const { return data + "/Ostrane/Velloq"; }
  std::string entry() const { return config + "/autostart/ostrane-velloq.desktop"; }
};

TEST(InstallE2e, InstallsStartsAtSignInAndRemoves) {
  if (!std::filesystem::exists(kSource + "/tools/devserver/node_modules/ws")) {
    e2e::runShell("cd '" + kSource + "/tools/devserver' && npm ci --no-audit --no-fund >&2");
  }
  auto server = e2e::Child::start(
      {"node", kSource + "/tools/devserver/server.js", "--host", "127.0.0.1", "--port", "0"});
  ASSERT_TRUE(server);
  auto listening = server->readLine(20s);
  ASSERT_TRUE(listening && listening->starts_with("listening ")) << listening.value_or("");
  const std::string url = listening->substr(10);
  const std::string password = "probe password 7d41";

  FreshHome home;
  int rc = 0;
  auto installed = home.run(
      shellQuote(kProbe) + " install " + shellQuote(url) + " " + shellQuote(password), &rc);
  ASSERT_EQ(rc, 0) << ::testing::PrintToString(installed);
  ASSERT_GE(installed.size(), 3u);
  ASSERT_EQ(installed[0], "installed");
  const std::string id = installed[1], fingerprint = installed[2];
  const std::string copy = home.installDir() + "/ostrane-velloq";
  // Each start truncates the log: keep the install's.
  const std::string log = readFileText(hostLogPath(home.tmp));

  // The copy: identical bytes, owner-only and executable.
  EXPECT_EQ(readFileText(copy), readFileText(kProbe));
  EXPECT_EQ(modeOf(copy), 0700);
  // host.dat: 0600 in a 0700 folder, and it loads back.
  const std::string settings = home.installDir() + "/host.dat";
  EXPECT_EQ(modeOf(settings), 0600);
  EXPECT_EQ(modeOf(home.installDir()), 0700);
  auto loaded = home.run(shellQuote(copy) + " load", &rc);
  ASSERT_EQ(rc, 0) << ::testing::PrintToString(loaded);
  EXPECT_EQ(loaded, (std::vector<std::string>{"loaded", id, fingerprint, url}));

  // The entry is valid and starts the copy with --background, as a session would.
  std::string complaints;
  EXPECT_EQ(runCommand("desktop-file-validate " + shellQuote(home.entry()) + " 2>&1", &complaints),
            0)
      << complaints;
  EXPECT_EQ(complaints, "");
  EXPECT_EQ(
      runCommand(home.env() + "gio launch " + shellQuote(home.entry()) + " 2>&1", &complaints), 0)
      << complaints;
  for (int i = 0; i < 100 && !exists(home.marker); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readFileText(home.marker), "exe=" + copy + "\narg=--background\n");

  // Neither the log nor host.dat holds a secret: password, token, hash or key.
  std::string key;
  runCommand("secret-tool lookup application ostrane-velloq purpose settings-key", &key);
  key = std::string(trimSpace(key));
  ASSERT_FALSE(key.empty()) << "the key is in the keyring";
  auto rawKey = base64Decode(key);
  ASSERT_TRUE(rawKey.ok());
  EXPECT_NE(log.find("unattended: installed as " + id), std::string::npos) << log;
  std::string bytes = readFileText(settings);
  for (const std::string& secret : {password, key, *rawKey}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
  }
  EXPECT_EQ(log.find("refresh"), std::string::npos) << log;

  // Removal: the entry and host.dat go, the copy stays.
  auto removed = home.run(shellQuote(copy) + " uninstall", &rc);
  ASSERT_EQ(rc, 0) << ::testing::PrintToString(removed);
  EXPECT_FALSE(exists(home.entry()));
  EXPECT_FALSE(exists(settings));
  EXPECT_TRUE(exists(copy));

  // Installing again, from the installed copy itself: a new fingerprint.
  auto reinstalled =
      home.run(shellQuote(copy) + " install " + shellQuote(url) + " " + shellQuote(password), &rc);
  ASSERT_EQ(rc, 0) << ::testing::PrintToString(reinstalled);
  ASSERT_GE(reinstalled.size(), 3u);
  EXPECT_NE(reinstalled[2], fingerprint);
  EXPECT_TRUE(exists(home.entry()));
  server->stop();
}

}  // namespace
}  // namespace ov
