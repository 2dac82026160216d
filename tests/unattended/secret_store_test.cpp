// The settings store over the real SecretBox: on a keyring (gnome-keyring-daemon on a private
// bus) and on the key-file fallback (a private bus where no Secret Service answers). The ctest
// entries run this program under tests/support/with-keyring.sh, selecting Store.* with
// Keyring.* or with Fallback.*.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "frame/config.h"
#include "platform/fake/fake_ui.h"
#include "platform/fake/fake_unattended.h"
#include "platform/linux/secret_box.h"
#include "unattended/auth.h"
#include "unattended/host_mode.h"
#include "unattended/settings.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

using testing::exists;
using testing::modeOf;
using testing::readFileText;
using testing::runCommand;
using testing::ScratchDir;
using testing::writeFileText;

// The attributes must be the ones LinuxSecretBox stores its key under. With others the lookup
// would print nothing, and the checks for an empty keyring would pass without proving anything.
const char* kLookup = "secret-tool lookup application ostrane-velloq purpose settings-key";
const char* kClear = "secret-tool clear application ostrane-velloq purpose settings-key";

// The exit status is ignored and error output dropped, so a missing key and a missing service both
// read as empty text. A found key comes as base64 text that the caller trims and decodes.
std::string keyringKeyText() {
  std::string out;
  runCommand(std::string(kLookup) + " 2>/dev/null", &out);
  return out;
}

// The ID has nine characters and the hash 32 bytes because loading refuses other lengths. The hash
// is printable here, so the tests can search a file for it both raw and as base64.
HostSettings sampleSettings() {
  return HostSettings{.uniqueId = "123456789",
                      .refreshToken = "refresh-token-value-5f2a",
                      .passwordHash = std::string("0123456789abcdef0123456789ABCDEF"),
                      .password = "pass word 8c1e",
                      .serverUrl = "https://support.example",
                      .fingerprint = "VLW7-00112233445566AA"};
}

// A fresh home for each test; the keyring (when there is one) starts without our key.
struct StoreHome : ::testing::Test {
  // Members are built in this order, and SetUp fills in places only after box and store exist.
  // Both must therefore look the paths up when they are used, not when they are constructed.
  ScratchDir dir{"ov-store"};
  FakePlaces places;
  LinuxSecretBox box{places};
  SettingsStore store{places, box};
  void SetUp() override {
    places.data = dir.path() + "/data";
    places.config = dir.path() + "/config";
    places.temp = dir.path();
    // The status is ignored: there may be no key to clear, or no keyring at all under the Fallback
    // tests. Without this, a key left by an earlier test on the same bus would be reused.
    runCommand(std::string(kClear) + " 2>/dev/null");
  }
  std::string path() const { return settingsPath(places); }
};

using Store = StoreHome;
using Keyring = StoreHome;
using Fallback = StoreHome;

TEST_F(Store, RoundTripWithFreshNonceAndEmptyData) {
  auto a = box.protect("same text");
  auto b = box.protect("same text");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  // For "same text" that is 12 + 9 + 16 = 37 bytes, so the ciphertext is as long as the plain
  // text.
  EXPECT_EQ(a->size(), 12u + 9u + 16u) << "nonce, ciphertext, tag";
  // The nonce is the first 12 bytes of the blob. Repeating one under the same key would break the
  // encryption, so two calls with equal text must differ here.
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12)) << "a fresh nonce each time";
  EXPECT_EQ(*box.unprotect(*a), "same text");
  // Empty input is refused in both directions, so an empty settings file gives this error instead
  // of a decryption failure.
  EXPECT_EQ(box.protect("").error().message(), "empty data");
  EXPECT_EQ(box.unprotect("").error().message(), "empty data");
}

TEST_F(Store, SavedSettingsArePrivateAndHoldNoSecretInClear) {
  // The leftover is open to everyone (0666). Saving must neither stop at it nor pass its mode on
  // to the final file.
  writeFileText(path() + ".tmp", "leftover from a crash", 0666);
  // save returns an Error that is true when something failed, so ASSERT_FALSE means the save
  // worked.
  ASSERT_FALSE(store.save(sampleSettings()));
  EXPECT_EQ(modeOf(path()), 0600);
  EXPECT_EQ(modeOf(installDir(places)), 0700);
  EXPECT_FALSE(exists(path() + ".tmp"));
  auto back = store.load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, sampleSettings());
  std::string bytes = readFileText(path());
  // The base64 form is searched as well, because that is how the JSON text holds the hash; a
  // search for the raw bytes alone would miss it.
  for (std::string secret :
       {sampleSettings().password, sampleSettings().refreshToken,
        base64Encode(sampleSettings().passwordHash), sampleSettings().passwordHash}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
}

// Every bad file gives a clear error, stays byte for byte, and nothing is deleted.
TEST_F(Store, BadSettingsFilesAreRefusedAndKept) {
  // Saving first makes the key, so the key text taken below is the one each bad file is tried
  // with.
  ASSERT_FALSE(store.save(sampleSettings()));
  const std::string good = readFileText(path());
  // The two possible homes of the key are joined, so the same check works on a keyring and on the
  // key file and notices a change in either.
  const std::string keyBefore = keyringKeyText() + readFileText(box.keyFilePath());
  std::string flipped = good;
  // One bit in the middle of the blob, well past the 12-byte nonce. The tag check must catch it.
  flipped[flipped.size() / 2] ^= 0x01;
  // A well-formed key of 32 bytes that is not ours: the blob sealed with it is intact, yet must
  // fail just like a damaged one.
  std::string foreignKey(32, '\x42');
  HostSettings shortId = sampleSettings();
  shortId.uniqueId = "12345678";
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;  // the start of the error text
  };
  // The cases go through loading stage by stage. The 20-byte piece is shorter than nonce and tag
  // together (28). The last two are sealed with the real key, so they open and fail later: one at
  // the JSON parser, one at the check of an eight-character ID.
  const Case cases[] = {
      {"empty", "", "empty data"},
      {"truncated", good.substr(0, 20), "the protected settings do not open"},
      {"byte flipped", flipped, "the protected settings do not open"},
      {"another key's", *sealWithKey(foreignKey, settingsJson(sampleSettings())),
       "the protected settings do not open"},
      {"bad JSON", *box.protect("{\"UniqueId\":"), "invalid JSON"},
      {"failed check", *box.protect(settingsJson(shortId)), "incomplete settings"},
  };
  for (const Case& c : cases) {
    writeFileText(path(), c.bytes, 0600);
    auto r = store.load();
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message and leaves its tail free.
    EXPECT_EQ(r.error().message().rfind(c.expected, 0), 0u)
        << c.name << ": " << r.error().message();
    EXPECT_EQ(readFileText(path()), c.bytes) << c.name;
    // A load that failed must not have made, replaced or deleted a key either.
    EXPECT_EQ(keyringKeyText() + readFileText(box.keyFilePath()), keyBefore) << c.name;
  }
}

TEST_F(Store, KeysInOtherLetterCaseLoad) {
  std::string json = settingsJson(sampleSettings());
  for (const char* key : {"UniqueId", "RefreshToken", "PasswordHash", "ServerUrl"}) {
    // The quotes are part of the search text, so "PasswordHash" is found as a whole key. The key
    // must be present: replace throws when find returns npos.
    std::string k = std::string("\"") + key + "\"";
    json.replace(json.find(k), k.size(), toLowerAscii(k));
  }
  writeFileText(path(), *box.protect(json), 0600);
  auto r = store.load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, sampleSettings());
}

// A key file this user did not make private is not used, and nothing replaces it.
TEST_F(Store, KeyFilesThatAreNotPrivateAreRefused) {
  const std::string key(32, '\x07');
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    const char* error;  // a part of the error text
  } cases[] = {
      {"a link",
       [&](const std::string& path) {
         writeFileText(dir.path() + "/elsewhere.key", key, 0600);
         ASSERT_EQ(::symlink((dir.path() + "/elsewhere.key").c_str(), path.c_str()), 0);
       },
       "is a link"},
      {"readable by others", [&](const std::string& path) { writeFileText(path, key, 0644); },
       "not this user's private file"},
      {"another user's",
       [&](const std::string& path) {
         writeFileText(path, key, 0600);
         if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       "not this user's private file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = box.keyFilePath();
    std::filesystem::remove_all(parentFolder(path));
    ASSERT_FALSE(makePrivateFolder(parentFolder(path), 0700));
    c.plant(path);
    if (::testing::Test::IsSkipped()) return;
    writeFileText(this->path(), *sealWithKey(key, settingsJson(sampleSettings())), 0600);
    auto loaded = store.load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message().find(c.error), std::string::npos)
        << loaded.error().message();
    auto sealed = box.protect("data");
    ASSERT_FALSE(sealed.ok());
    EXPECT_NE(sealed.error().message().find(c.error), std::string::npos);
    EXPECT_EQ(keyringKeyText(), "") << "no key is made in its place";
  }
}

// Uninstalling deletes host.dat and its key, wherever the key was kept.
TEST_F(Store, RemovingTheSettingsRemovesTheKey) {
  ASSERT_FALSE(store.save(sampleSettings()));
  ASSERT_NE(keyringKeyText() + readFileText(box.keyFilePath()), "");
  ASSERT_FALSE(store.remove());
  EXPECT_FALSE(exists(path()));
  EXPECT_EQ(keyringKeyText(), "");
  EXPECT_FALSE(exists(box.keyFilePath()));
  ASSERT_FALSE(store.remove()) << "what is gone already is no error";
}

// The login keyring of tests/support/with-keyring.sh, locked over the Secret Service and
// unlocked with its password, as the desktop does at sign-in.
bool setKeyringLocked(bool locked) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return false;
  const char* collection = "/org/freedesktop/secrets/collection/login";
  GVariant* reply = nullptr;
  if (locked) {
    const char* paths[] = {collection, nullptr};
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.Secret.Service", "Lock",
                                        g_variant_new("(^ao)", paths), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  } else {
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (opened) {
      GVariant* output = nullptr;
      const char* session = nullptr;
      g_variant_get(opened, "(v&o)", &output, &session);
      const std::string password = "ostrane-velloq-test-keyring";
      GVariant* secret = g_variant_new(
          "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
          "text/plain");
      reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
          g_variant_new("(o@(oayays))", collection, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, &err);
      g_variant_unref(output);
      g_variant_unref(opened);
    }
  }
  if (reply) g_variant_unref(reply);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  g_object_unref(bus);
  return reply != nullptr;
}

// A locked keyring is no missing one: nothing opens or is sealed meanwhile, no key file
// appears, and once it is unlocked the same key serves again.
TEST_F(Keyring, ALockedKeyringIsWaitedForNeverReplaced) {
  ASSERT_FALSE(store.save(sampleSettings()));
  const std::string key = keyringKeyText();
  ASSERT_TRUE(setKeyringLocked(true));
  auto whileLocked = store.load();
  Error saveWhileLocked = store.save(sampleSettings());
  ASSERT_TRUE(setKeyringLocked(false));
  ASSERT_FALSE(whileLocked.ok());
  EXPECT_NE(whileLocked.error().message().find("secret service"), std::string::npos)
      << whileLocked.error().message();
  EXPECT_TRUE(saveWhileLocked) << "nothing is sealed under another key";
  EXPECT_FALSE(exists(box.keyFilePath()));
  auto after = store.load();
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(*after, sampleSettings());
  EXPECT_FALSE(store.save(sampleSettings()));
  EXPECT_EQ(keyringKeyText(), key);
  EXPECT_FALSE(exists(box.keyFilePath()));
}

// A key file left from a time without a keyring moves into the keyring once one answers, and
// the file goes.
TEST_F(Keyring, AKeyFileMovesIntoTheKeyring) {
  const std::string key(32, '\x2a');
  ASSERT_FALSE(makePrivateFolder(parentFolder(box.keyFilePath()), 0700));
  writeFileText(box.keyFilePath(), key, 0600);
  ASSERT_FALSE(makePrivateFolder(installDir(places), 0700));
  writeFileText(path(), *sealWithKey(key, settingsJson(sampleSettings())), 0600);
  auto loaded = store.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, sampleSettings());
  EXPECT_EQ(trimSpace(keyringKeyText()), base64Encode(key));
  EXPECT_FALSE(exists(box.keyFilePath()));
  EXPECT_TRUE(store.load().ok());
}

TEST_F(Keyring, KeyLivesInTheKeyringOnly) {
  ASSERT_FALSE(store.save(sampleSettings()));
  // The keyring holds the key as base64 text; decoded, it must be 32 bytes. The key file holds the
  // raw bytes instead.
  auto key = base64Decode(trimSpace(keyringKeyText()));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(exists(box.keyFilePath()));
  EXPECT_EQ(readFileText(path()).find(*key), std::string::npos);
}

TEST_F(Keyring, KeyGoneFromTheKeyringIsAnErrorAndNoNewKey) {
  ASSERT_FALSE(store.save(sampleSettings()));
  const std::string bytes = readFileText(path());
  // The settings file stays while its key goes, which is the state under test.
  ASSERT_EQ(runCommand(kClear), 0);
  auto r = store.load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "no key to open the protected settings: neither the keyring nor a key file has one");
  // A new key could not open the existing file, and storing one would hide that the old key is
  // missing.
  EXPECT_EQ(keyringKeyText(), "") << "loading never makes a key";
  EXPECT_FALSE(exists(box.keyFilePath()));
  EXPECT_EQ(readFileText(path()), bytes);
}

TEST_F(Fallback, KeyFileIsPrivateAndTheFallbackIsLoggedOnce) {
  const std::string logPath = dir.path() + "/test.log";
  // The process-wide log is pointed at a file of this test, so the fallback message can be
  // counted.
  ASSERT_FALSE(processLog().open(logPath));
  ASSERT_FALSE(store.save(sampleSettings()));
  // Two saves and a load each need the key, which gives the message three chances to appear; it
  // must be there once.
  ASSERT_FALSE(store.save(sampleSettings()));
  ASSERT_TRUE(store.load().ok());
  // Closed before the checks, so the file is complete when read and a failing ASSERT does not
  // leave the shared log open.
  processLog().close();
  EXPECT_EQ(modeOf(box.keyFilePath()), 0600);
  EXPECT_EQ(modeOf(dir.path() + "/config/ostrane-velloq"), 0700);
  EXPECT_EQ(readFileText(box.keyFilePath()).size(), 32u);
  std::string log = readFileText(logPath);
  size_t first = log.find("unattended: no secret service answers");
  ASSERT_NE(first, std::string::npos) << log;
  // The phrase starts 12 characters into the first match, after "unattended: ". Starting the
  // search at 20 lands inside that phrase, so only a second message can be found.
  EXPECT_EQ(log.find("no secret service answers", first + 20), std::string::npos) << log;
  EXPECT_NE(log.find(box.keyFilePath()), std::string::npos);
  EXPECT_EQ(log.find(sampleSettings().password), std::string::npos);
  EXPECT_EQ(log.find(sampleSettings().refreshToken), std::string::npos);
}

TEST_F(Fallback, DamagedKeyFileIsAnErrorAndIsNeverReplaced) {
  // 5 bytes instead of 32. Making a new key over it would lock out settings sealed with the old
  // one, so even protect, which may otherwise make a key, must stop.
  writeFileText(box.keyFilePath(), "short", 0600);
  auto r = box.protect("data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the key file " + box.keyFilePath() + " is damaged");
  EXPECT_EQ(readFileText(box.keyFilePath()), "short");
}

// A key made while no Secret Service existed still opens the settings once a keyring appears,
// and moves into it: the file goes, and protecting then uses the same key, making no second.
TEST_F(Fallback, KeyFileStillOpensOnceAKeyringAppears) {
  ASSERT_FALSE(store.save(sampleSettings()));
  const std::string fileKey = readFileText(box.keyFilePath());

  std::string script = std::string(OV_SOURCE_DIR) + "/tests/support/with-keyring.sh";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("XDG_DATA_HOME", (dir.path() + "/keyring-data").c_str(), 1);
    ::execl(script.c_str(), script.c_str(), "--daemon-only", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* out = ::fdopen(fds[0], "r");
  char line[64] = {};
  bool ready = std::fgets(line, sizeof line, out) && std::string(line) == "ready\n";

  auto r = store.load();
  std::string keyringAfterLoad = keyringKeyText();
  ASSERT_FALSE(store.save(sampleSettings()));
  std::string keyringAfterSave = keyringKeyText();
  auto again = store.load();

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::fclose(out);

  ASSERT_TRUE(ready) << "the keyring did not start";
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, sampleSettings());
  EXPECT_EQ(trimSpace(keyringAfterLoad), base64Encode(fileKey));
  EXPECT_EQ(keyringAfterSave, keyringAfterLoad) << "a key exists, so none is made";
  EXPECT_FALSE(exists(box.keyFilePath()));
  ASSERT_TRUE(again.ok()) << again.error().message();
}

// A keyring daemon on the current (private) bus whose keyrings live in `dataHome`; stopped when
// this goes.
class KeyringDaemon {
 public:
  // Returns once the script has printed "ready" or its output has ended, so the caller must ask
  // ready() before using the keyring. When no pipe can be made, pid_ stays -1 and ready() is
  // false.
  explicit KeyringDaemon(const std::string& dataHome) {
    std::string script = std::string(OV_SOURCE_DIR) + "/tests/support/with-keyring.sh";
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
      ::execl(script.c_str(), script.c_str(), "--daemon-only", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    char line[64] = {};
    ready_ = out_ && std::fgets(line, sizeof line, out_) && std::string(line) == "ready\n";
  }
  ~KeyringDaemon() {
    // The test on pid_ matters: kill with -1 would signal every process this user may signal.
    // Waiting for the child means the script has ended when the destructor returns, which a test
    // that needs the keyring gone depends on.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
};

// Asks pred every 20 ms on the calling thread. It is asked before the clock is looked at, so it
// runs at least once, even with a limit of zero, and once more after the last sleep. The limit
// does not interrupt a pred that takes long.
bool within(Duration limit, const std::function<bool()>& pred) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// At sign-in the keyring may not be up yet. Settings whose key lives in the keyring then do not
// open; the host shows "not installed", keeps host.dat, and asks again until the keyring
// answers, and then comes up with the device ID it had.
TEST_F(Fallback, HostModeWaitsForAKeyringThatIsNotUpYet) {
  // Both daemons of this test use this folder, so the second one finds the key that was stored
  // through the first.
  const std::string dataHome = dir.path() + "/keyring-data";
  {
    // Lives only inside this block: the key is stored, then the keyring goes away before the host
    // starts.
    KeyringDaemon keyring(dataHome);
    ASSERT_TRUE(keyring.ready()) << "the keyring did not start";
    ASSERT_FALSE(store.save(sampleSettings()));
  }
  // With a key file present the settings would open without a keyring, and the wait below would
  // test nothing.
  ASSERT_FALSE(exists(box.keyFilePath())) << "the key went to the keyring";

  // A box with a short time limit, so that a try without a service ends quickly and leaves room
  // for several within the test.
  LinuxSecretBox quick(places,
                       SecretBoxOptions{.serviceTimeLimit = std::chrono::milliseconds(500)});
  SettingsStore slowStart(places, quick);
  FakeUI ui;
  FakeAutostart autostart;
  HttpClient http{TlsConfig{"localhost", TrustRoots::fromPem({}, {})}};
  Registration registration(http, places);
  InstallService install({&places, &slowStart, &autostart, &registration, hashPassword});
  // Atomic because the test reads the count while the host may be dialling on another thread.
  std::atomic<int> dials{0};
  HostModeParts parts;
  parts.ui = &ui;
  parts.serverAddress = "https://support.example";
  parts.store = &slowStart;
  parts.registration = &registration;
  parts.install = &install;
  parts.dial = [&dials](const std::string&, Clock::time_point,
                        std::stop_token) -> Result<std::shared_ptr<HubConnection>> {
    // The dial always fails. Its count is what matters: it shows whether the host got as far as
    // connecting.
    ++dials;
    return Error("offline in this test");
  };
  parts.hashPassword = hashPassword;
  parts.suggestPassword = [] { return std::string("suggested"); };
  HostModeOptions options;
  // At 300 ms between tries, the one-second sleep below spans about three of them, so "not
  // installed" is seen to last and not just to be the first state.
  options.keyringRetry = std::chrono::milliseconds(300);
  options.reconnect = std::chrono::seconds(10);
  auto host = std::make_shared<HostMode>(std::move(parts), options);
  host->Init();

  std::this_thread::sleep_for(std::chrono::seconds(1));
  ui.sync();
  EXPECT_FALSE(host->installed());
  EXPECT_EQ(ui.text(Control::kHostInfo), kNotInstalledText);
  // Without opened settings there is no device ID to connect with, so no dial may have happened.
  EXPECT_EQ(dials.load(), 0);
  EXPECT_TRUE(exists(path())) << "host.dat is kept";

  // The host is not told about this. It has to find the keyring through its own retries.
  KeyringDaemon keyring(dataHome);
  ASSERT_TRUE(keyring.ready()) << "the keyring did not start again";
  EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return host->installed(); }));
  EXPECT_EQ(host->current(), sampleSettings());
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return dials.load() >= 1; }));
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
    ui.sync();
    // The nine digits are shown in groups of three: 123456789 becomes 123 456 789.
    return ui.text(Control::kHostInfo).starts_with("Your ID: 123 456 789");
  }));
  // The host was given plain pointers to ui, slowStart, registration and install, so its reference
  // is dropped here while they and the keyring still exist.
  host.reset();
}

// A Secret Service that takes every call and never answers, as one waiting on a prompt would.
class SilentSecretService {
 public:
  // Starts the thread and waits up to ten seconds for run to report whether it got the bus name.
  // ready() is true only if that report came in time and was positive.
  SilentSecretService() {
    std::promise<bool> owned;
    auto ownedFuture = owned.get_future();
    thread_ = std::thread([this, &owned] { run(owned); });
    ready_ = ownedFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
             ownedFuture.get();
  }
  ~SilentSecretService() {
    // The quit is queued on the thread's own context and carried out by its loop. It is therefore
    // not lost if the loop has not started yet. The join comes next because run still gives back
    // the name and frees loop and context after the loop ends.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  bool ready() const { return ready_; }

 private:
  void run(std::promise<bool>& owned) {
    // A private context, made the thread's default before the bus is used, keeps this service's
    // events apart from the main thread's.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    guint filter = 0;
    bool ok = false;
    if (bus) {
      // Swallow every method call to the secrets name without a reply.
      filter = g_dbus_connection_add_filter(
          bus,
          [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
             gpointer) -> GDBusMessage* {
            // The filter sees messages in both directions, and g_bus_get_sync shares one
            // connection within the process. Without the test on incoming, calls sent from this
            // same program would be dropped before they left. The path may be null, which
            // g_str_has_prefix does not accept, hence the empty string.
            if (incoming &&
                g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
                g_str_has_prefix(
                    g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "",
                    "/org/freedesktop/secrets")) {
              // A filter owns the message it is given. Returning null drops it, so it must be
              // released here; GDBus then sends no error reply either, and the caller is left
              // waiting. Other messages are handed back and go on as usual.
              g_object_unref(message);
              return nullptr;
            }
            return message;
          },
          nullptr, nullptr);
      // The name is requested after the filter is in place, so no call can arrive in between and
      // be answered.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Only a reply of 1 counts as owning the name. No reply, or another number, leaves ok
        // false and the test stops at ready().
        ok = result == 1;
        g_variant_unref(reply);
      }
    }
    // Releases the waiting constructor. The promise lives on that constructor's stack, so it is
    // not touched after this line.
    owned.set_value(ok);
    // Runs even when the name was not obtained, so the destructor has a loop to stop in either
    // case.
    g_main_loop_run(loop_);
    if (bus) {
      // The shared connection can outlive this object, so dropping our reference is not enough.
      // Name and filter are given back explicitly, or later tests would still meet the silent
      // service.
      GVariant* released = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", "org.freedesktop.secrets"), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (released) g_variant_unref(released);
      g_dbus_connection_remove_filter(bus, filter);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  // Both are created and freed by run on its own thread; the destructor uses them only to ask the
  // loop to stop.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool ready_ = false;
};

// A Secret Service that never answers costs a caller the time limit and gives an error to try
// again later; it is no missing one, so no key file is made.
TEST_F(Fallback, ASilentSecretServiceCannotHangACallerNorMakeAKeyFile) {
  SilentSecretService silent;
  ASSERT_TRUE(silent.ready());
  LinuxSecretBox quick(places,
                       SecretBoxOptions{.serviceTimeLimit = std::chrono::milliseconds(300)});
  auto blob = quick.protect("settings");
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().message(), "secret service: no answer within 300 ms");
  auto plain = quick.unprotect("some blob bytes, long enough");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "secret service: no answer within 300 ms");
  EXPECT_FALSE(exists(quick.keyFilePath()));
}

}  // namespace
}  // namespace ov
