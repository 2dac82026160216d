// The settings record, the program copy and the install service, over in-memory backends.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "frame/config.h"
#include "platform/fake/fake_unattended.h"
#include "test_servers.h"
#include "unattended/desktop_token.h"
#include "unattended/install_service.h"
#include "unattended/program_copy.h"
#include "unattended/settings.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

using testing::exists;
using testing::modeOf;
using testing::readFileText;
using testing::ScratchDir;
using testing::writeFileText;

// The hash is 32 bytes of the value 7, which are not printable, so the JSON can carry them only in
// an encoded form.
HostSettings sampleSettings() {
  return HostSettings{.uniqueId = "123456789",
                      .refreshToken = "tok-secret",
                      .passwordHash = std::string(32, '\x07'),
                      .password = "correct horse",
                      .serverUrl = "https://support.example",
                      .fingerprint = "VLW7-0011223344556677"};
}

TEST(HostSettingsJson, CompactTextInFieldOrderAndCaseBlindReading) {
  HostSettings s = sampleSettings();
  // Compared as one string: key order, missing spaces and the base64 form of the hash are all
  // fixed by this.
  EXPECT_EQ(settingsJson(s),
            "{\"UniqueId\":\"123456789\",\"RefreshToken\":\"tok-secret\",\"PasswordHash\":\"" +
                base64Encode(std::string(32, '\x07')) +
                "\",\"Password\":\"correct horse\",\"ServerUrl\":\"https://support.example\","
                "\"Fingerprint\":\"VLW7-0011223344556677\"}");
  // Keys in mixed case must still be recognised, and the unknown key "Extra", which holds a
  // number, must be passed over.
  std::string shouted =
      "{\"UNIQUEID\":\"123456789\",\"refreshtoken\":\"tok-secret\",\"passwordHASH\":\"" +
      base64Encode(std::string(32, '\x07')) +
      "\",\"password\":\"correct horse\",\"serverurl\":\"https://support.example\","
      "\"FINGERPRINT\":\"VLW7-0011223344556677\",\"Extra\":1}";
  auto back = parseSettings(shouted);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(HostSettingsJson, IncompleteRecordsAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(HostSettings&);
  };
  // The edges of the check: the ID must have exactly 9 bytes, so 8 and 10 both fail; a hash of 31
  // bytes is one short of 32; an empty token is refused.
  const Case cases[] = {
      {"8-byte ID", [](HostSettings& s) { s.uniqueId = "12345678"; }},
      {"10-byte ID", [](HostSettings& s) { s.uniqueId = "1234567890"; }},
      {"empty token", [](HostSettings& s) { s.refreshToken.clear(); }},
      {"31-byte hash", [](HostSettings& s) { s.passwordHash.resize(31); }},
      {"no hash", [](HostSettings& s) { s.passwordHash.clear(); }},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case, so one case's damage does not carry over and hide what the
    // next one tests.
    HostSettings s = sampleSettings();
    c.change(s);
    auto r = parseSettings(settingsJson(s));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "incomplete settings") << c.name;
  }
  EXPECT_EQ(parseSettings("{}").error().message(), "incomplete settings");
  // "***" is not base64. The decoding error must come through as it is, not be covered by the
  // general message for a missing hash.
  EXPECT_NE(parseSettings("{\"PasswordHash\":\"***\"}").error().message(), "incomplete settings");
}

struct Home {
  ScratchDir dir{"ov-home"};
  FakePlaces places;
  // Puts all three folders below one scratch folder, so that the tests stay out of the user's own
  // settings and start-up entries.
  Home() {
    places.data = dir.path() + "/data";
    places.config = dir.path() + "/config";
    places.autostart = dir.path() + "/config/autostart";
  }
};

TEST(SettingsStore, MissingFileKeepsNotFoundAndSaveIsPrivate) {
  Home home;
  FakeSecretBox box;
  SettingsStore store(home.places, box);
  auto missing = store.load();
  ASSERT_FALSE(missing.ok());
  // The error must keep its not-found kind. That is how a caller tells a PC that was never set up
  // from one whose settings are damaged.
  EXPECT_TRUE(isNotFound(missing.error())) << missing.error().message();

  const std::string path = settingsPath(home.places);
  writeFileText(path + ".tmp", "leftover", 0666);  // from an interrupted save
  ASSERT_FALSE(store.save(sampleSettings()));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(installDir(home.places)), 0700);
  EXPECT_FALSE(exists(path + ".tmp"));
  auto back = store.load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, sampleSettings());

  ASSERT_FALSE(store.remove());
  EXPECT_FALSE(exists(path));
  // Removing twice must succeed, so a removal that was interrupted can simply be run again.
  EXPECT_FALSE(store.remove()) << "already gone is no error";
}

TEST(SettingsStore, FailedSaveLeavesTheOldFileAndNoTemporary) {
  Home home;
  FakeSecretBox box;
  SettingsStore store(home.places, box);
  ASSERT_FALSE(store.save(sampleSettings()));
  const std::string path = settingsPath(home.places);
  std::string before = readFileText(path);
  // A folder in the temporary file's place makes the write fail.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  // With a file inside, the folder is not empty, so a simple remove cannot clear it out of the
  // way.
  writeFileText(path + ".tmp/x", "x");
  HostSettings changed = sampleSettings();
  changed.password = "another one";
  // True means an Error came back, which is the expected outcome here.
  EXPECT_TRUE(store.save(changed));
  // The new text goes to the .tmp path first, so a failure there must not have touched the
  // existing settings.
  EXPECT_EQ(readFileText(path), before);
}

TEST(ProgramCopy, CopiesReplacesLeftoversAndKnowsItself) {
  Home home;
  const std::string source = home.dir.path() + "/program";
  // 200003 bytes with a different ending, so a copy that stops early shows in the comparison. The
  // mode 0755 differs from the 0700 the copy must have.
  writeFileText(source, std::string(200000, 'p') + "end", 0755);
  const std::string target = programCopyPath(home.places);
  // A stale file from an earlier try, with other contents and another mode; neither may end up in
  // the finished copy.
  writeFileText(target + ".new", "stale", 0644);

  auto copy = installProgram(home.places, source);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_EQ(*copy, target);
  EXPECT_EQ(readFileText(target), readFileText(source));
  EXPECT_EQ(modeOf(target), 0700);
  EXPECT_FALSE(exists(target + ".new"));

  // The copy itself (the same file under another spelling) copies nothing.
  struct stat before {};
  ::stat(target.c_str(), &before);
  auto again = installProgram(home.places, installDir(home.places) + "/./ostrane-velloq");
  ASSERT_TRUE(again.ok()) << again.error().message();
  struct stat after {};
  ::stat(target.c_str(), &after);
  // A real copy is written to a new file and renamed over the target, which changes the inode. The
  // same inode therefore proves that nothing was copied.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Equal text in another letter case is another file, and is copied.
  writeFileText(home.dir.path() + "/OSTRANE-VELLOQ", readFileText(source), 0755);
  auto other = installProgram(home.places, home.dir.path() + "/OSTRANE-VELLOQ");
  ASSERT_TRUE(other.ok());
  ::stat(target.c_str(), &after);
  // The old target still exists while its replacement is written, so the new file cannot have the
  // same inode. The contents are equal, so comparing text would not show the copy.
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST(ProgramCopy, ReplaceFailureNamesTheTargetAndLeavesNoNewFile) {
  Home home;
  const std::string source = home.dir.path() + "/program";
  writeFileText(source, "program bytes", 0755);
  const std::string target = programCopyPath(home.places);
  // Makes the target a folder with a file in it. Renaming a file over a folder fails, so the error
  // arises at the last step, after the new file was written.
  writeFileText(target + "/busy", "a folder in the copy's place cannot be replaced");
  auto copy = installProgram(home.places, source);
  ASSERT_FALSE(copy.ok());
  // The fixed part ends at "rename "; the system's own wording after it is left open.
  EXPECT_EQ(copy.error().message().rfind(
                "could not replace " + target + " (is another copy running?): rename ", 0),
            0u)
      << copy.error().message();
  EXPECT_TRUE(copy.error().cause()) << "the rename error stays inspectable";
  EXPECT_FALSE(exists(target + ".new"));
}

// A registration server on loopback that hands out one fixed ID.
struct InstallRig {
  // Comes first because store, registration and service are all built on its places, and members
  // are destroyed in reverse order.
  Home home;
  FakeSecretBox box;
  FakeAutostart autostart;
  SettingsStore store{home.places, box};
  ov::testing::TestHttpServer server{[](const ov::testing::SimpleRequest&) {
    return ov::testing::TestHttpServer::response(
        200, "OK", "{\"uniqueId\":\"987654321\",\"refreshToken\":\"issued-token\"}");
  }};
  HttpClient http{TlsConfig{"localhost", TrustRoots::fromPem({}, {})}};
  Registration registration{http, home.places};
  std::string source = home.dir.path() + "/program";
  InstallService service{InstallParts{
      .places = &home.places,
      .store = &store,
      .autostart = &autostart,
      .registration = &registration,
      .hashPassword = [](std::string_view) { return Result<std::string>(std::string(32, 'h')); },
      .programSource = source}};
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  // Runs after all members are built. That is early enough, since the service needs the program
  // only when install is called.
  InstallRig() { writeFileText(source, "program bytes", 0755); }
};

TEST(InstallService, InstallsInOrderAndRemovalKeepsTheCopy) {
  InstallRig rig;
  auto installed = rig.service.install(rig.address(), "password1");
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  EXPECT_EQ(installed->uniqueId, "987654321");
  EXPECT_EQ(installed->serverUrl, rig.address());
  EXPECT_EQ(installed->fingerprint.size(), 21u);
  // What install returns must equal what was stored, so a caller can use the result without
  // loading again.
  EXPECT_EQ(*rig.store.load(), *installed);
  ASSERT_TRUE(rig.autostart.present());
  // The entry starts the copy, not the program that was run, so it still works when the downloaded
  // file is moved or deleted.
  EXPECT_EQ(rig.autostart.entry().program, programCopyPath(rig.home.places));
  EXPECT_EQ(rig.autostart.entry().argument, "--background");
  EXPECT_EQ(rig.autostart.entry().description, "Ostrane Velloq - unattended access");

  // Removes the entry and the settings but leaves the program copy, as the checks below show.
  ASSERT_FALSE(rig.service.uninstall());
  EXPECT_FALSE(rig.autostart.present());
  EXPECT_TRUE(isNotFound(rig.store.load().error()));
  EXPECT_TRUE(exists(programCopyPath(rig.home.places)));
  EXPECT_FALSE(rig.service.uninstall()) << "already gone is no error";
}

// The desktop is asked once, after host.dat and the entry are in place; a refusal keeps the
// install, and the removal takes the remembered grant's token with it.
TEST(InstallService, AsksTheDesktopOnceAfterTheEntryAndRemovesItsToken) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "granted");
    InstallRig rig;
    DesktopTokenStore tokens(rig.home.places, rig.box);
    int asked = 0;
    bool inPlace = false;
    InstallParts parts{
        .places = &rig.home.places,
        .store = &rig.store,
        .autostart = &rig.autostart,
        .registration = &rig.registration,
        .hashPassword = [](std::string_view) { return Result<std::string>(std::string(32, 'h')); },
        .programSource = rig.source};
    parts.desktopTokens = &tokens;
    parts.rememberDesktop = [&](std::stop_token) -> Error {
      asked++;
      inPlace = rig.autostart.present() && rig.store.load().ok();
      if (refused) return Error("starting the portal session cancelled by the user");
      return tokens.save("remembered-token");
    };
    InstallService service(parts);
    auto installed = service.install(rig.address(), "password1");
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(inPlace);
    EXPECT_EQ(exists(desktopTokenPath(rig.home.places)), !refused);

    ASSERT_FALSE(service.uninstall());
    EXPECT_FALSE(exists(desktopTokenPath(rig.home.places)));
    EXPECT_EQ(asked, 1) << "the removal asks nothing";
  }
}

TEST(InstallService, FailedEntryDeletesTheSettings) {
  InstallRig rig;
  // The fake fails at writing the entry. Settings left behind would then make the PC look
  // installed although nothing starts at sign-in, so none may remain.
  rig.autostart.failWrite(Error("read-only folder"));
  auto installed = rig.service.install(rig.address(), "password1");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message(), "Could not add Ostrane to startup: read-only folder");
  EXPECT_TRUE(isNotFound(rig.store.load().error()));
  EXPECT_TRUE(exists(programCopyPath(rig.home.places))) << "the copy stays";
}

TEST(InstallService, FailuresCarryTheirSentence) {
  InstallRig rig;
  auto unreachable = rig.service.install("http://127.0.0.1:1", "password1");
  ASSERT_FALSE(unreachable.ok());
  // Just the opening sentence is compared; the cause that follows depends on the system.
  EXPECT_EQ(unreachable.error().message().rfind("Could not register this PC with the server. ", 0),
            0u);
  // A failed registration yields no device ID, so there must be nothing saved.
  EXPECT_TRUE(isNotFound(rig.store.load().error()));

  // The same rig with a program path that does not exist. The one-byte hash plays no part in the
  // expected error, which is about opening the program.
  InstallParts parts{.places = &rig.home.places,
                     .store = &rig.store,
                     .autostart = &rig.autostart,
                     .registration = &rig.registration,
                     .hashPassword = [](std::string_view) { return Result<std::string>("x"); },
                     .programSource = rig.home.dir.path() + "/missing"};
  auto noProgram = InstallService(parts).install(rig.address(), "password1");
  ASSERT_FALSE(noProgram.ok());
  EXPECT_EQ(noProgram.error().message().rfind("Could not install: open ", 0), 0u);
}

// Removal reports a delete that failed for another reason than "already gone": access would
// otherwise come back at the next sign-in while the user believes it removed.
TEST(InstallService, RemovalReportsAFailedDelete) {
  InstallRig rig;
  ASSERT_TRUE(rig.service.install(rig.address(), "password1").ok());
  // The entry cannot be deleted, but uninstall must still go on to the settings and report the
  // entry's error at the end.
  rig.autostart.failRemove(Error("remove /x/ostrane-velloq.desktop: Permission denied"));
  Error err = rig.service.uninstall();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "could not remove the start-at-sign-in entry: remove /x/ostrane-velloq.desktop: "
            "Permission denied");
  EXPECT_TRUE(isNotFound(rig.store.load().error())) << "the settings are still deleted";

  // The settings file that cannot be deleted is reported too.
  rig.autostart.failRemove(Error());
  const std::string path = settingsPath(rig.home.places);
  // The first uninstall deleted the settings file, which leaves its path free for this folder.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // a folder in its place cannot be unlinked
  Error settingsErr = rig.service.uninstall();
  ASSERT_TRUE(settingsErr);
  EXPECT_EQ(settingsErr.message().rfind("could not delete the settings: remove " + path, 0), 0u)
      << settingsErr.message();
}

}  // namespace
}  // namespace ov
