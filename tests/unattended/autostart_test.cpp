// The start-at-sign-in entry, started as a session would start it (gio launch) and checked by
// desktop-file-validate. Runs on a private session bus (tests/support/with-keyring.sh).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fake/fake_unattended.h"
#include "platform/linux/autostart.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

using testing::exists;
using testing::readFileText;
using testing::runCommand;
using testing::ScratchDir;
using testing::shellQuote;
using testing::writeFileText;

TEST(AutostartEntry, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    std::string arg, quoted;
  };
  // Quotes, dollars, backticks and backslashes get a backslash inside the double quotes. A percent
  // sign is doubled instead, because a single one starts a field code in an Exec line.
  const Case cases[] = {
      {"/plain/path", "\"/plain/path\""}, {"/a b/c", "\"/a b/c\""},
      {"/q\"uote", "\"/q\\\"uote\""},     {"/$HOME/`x`", "\"/\\$HOME/\\`x\\`\""},
      {"/100%/p", "\"/100%%/p\""},        {"/back\\slash", "\"/back\\\\slash\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quoteExecArgument(c.arg), c.quoted) << c.arg;

  // One backslash in the path becomes two by quoting and four in the file, which the literal below
  // spells as eight.
  auto text =
      autostartEntryText("/back\\slash/p", "--background", "Ostrane Velloq - unattended access");
  ASSERT_TRUE(text.ok());
  // The string value escaping comes on top: each backslash of the quoted form is doubled.
  EXPECT_NE(text->find("Exec=\"/back\\\\\\\\slash/p\" \"--background\"\n"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("Comment=Ostrane Velloq - unattended access\n"), std::string::npos);

  // A newline would end the Exec line early and turn the rest into a line of its own, and the byte
  // 0xFF never occurs in UTF-8.
  for (std::string bad :
       {std::string("relative/p"), std::string("/new\nline"), std::string("/bad\xff utf8")}) {
    EXPECT_FALSE(autostartEntryText(bad, "--background", "d").ok()) << bad;
  }
}

// Folder names that need quoting or escaping: the entry still starts the program.
TEST(AutostartEntry, GioLaunchStartsTheProgramFromAwkwardFolders) {
  const char* names[] = {
      "with blank",  "quote\"s and 'single'",         "dollar $HOME",          "per%cent %f",
      "back\\slash", "n\xC3\xB6n-\xE2\x82\xAC-ASCII", "all of \"$%\\ \xC3\xA9"};
  // Each name gets a fresh folder, so a marker from an earlier round cannot pass for this one.
  for (const char* name : names) {
    ScratchDir dir;
    FakePlaces places;
    places.config = dir.path() + "/" + name + "/config";
    // The test creates neither this folder nor its parent, so write() has to make both.
    places.autostart = places.config + "/autostart";
    const std::string program = dir.path() + "/" + name + "/data/ostrane-velloq";
    const std::string marker = dir.path() + "/marker";
    writeFileText(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + shellQuote(marker) + "\n",
                  0700);

    LinuxAutostart autostart(places);
    ASSERT_FALSE(autostart.write(program, "--background", "Ostrane Velloq - unattended access"))
        << name;
    std::string entry = *autostart.entryPath();
    EXPECT_EQ(entry, places.autostart + "/ostrane-velloq.desktop");
    std::string complaints;
    EXPECT_EQ(runCommand("desktop-file-validate " + shellQuote(entry) + " 2>&1", &complaints), 0)
        << name << ": " << complaints;
    // Exit status 0 is not enough: the output, with stderr folded in, must be empty too, so mere
    // warnings fail the test.
    EXPECT_EQ(complaints, "") << name;

    EXPECT_EQ(runCommand("gio launch " + shellQuote(entry) + " 2>&1", &complaints), 0)
        << name << ": " << complaints;
    // The launched program runs apart from gio, which may return first, so the marker is polled
    // for up to 100 times 50 ms, 5 s.
    for (int i = 0; i < 100 && !exists(marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The exact text shows that the path arrived unsplit and unexpanded, with a single argument
    // after it.
    EXPECT_EQ(readFileText(marker), program + "\n--background\n") << name;

    ASSERT_FALSE(autostart.remove());
    EXPECT_FALSE(exists(entry));
    EXPECT_FALSE(autostart.remove()) << "already gone is no error";
  }
}

TEST(AutostartEntry, AFailedDeleteIsReported) {
  ScratchDir dir;
  FakePlaces places;
  places.autostart = dir.path() + "/autostart";
  LinuxAutostart autostart(places);
  // A folder in the entry's place cannot be deleted as a file.
  writeFileText(places.autostart + "/ostrane-velloq.desktop/x", "x");
  Error err = autostart.remove();
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(err.message().rfind("remove " + places.autostart + "/ostrane-velloq.desktop: ", 0), 0u)
      << err.message();
}

}  // namespace
}  // namespace ov
