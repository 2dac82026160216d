// The desktop's restore token beside host.dat, over the real SecretBox (a keyring, or the key
// file where none answers): run as part of unattended_secret_store_tests under
// tests/support/with-keyring.sh.

#include <gtest/gtest.h>

#include <string>

#include "frame/config.h"
#include "platform/fake/fake_unattended.h"
#include "platform/linux/secret_box.h"
#include "unattended/desktop_token.h"
#include "unattended_test_support.h"

namespace ov {
namespace {

using testing::exists;
using testing::modeOf;
using testing::readFileText;
using testing::runCommand;
using testing::ScratchDir;

struct TokenHome : ::testing::Test {
  ScratchDir dir{"ov-desktop-token"};
  FakePlaces places;
  LinuxSecretBox box{places};
  DesktopTokenStore tokens{places, box};
  void SetUp() override {
    places.data = dir.path() + "/data";
    places.config = dir.path() + "/config";
    places.temp = dir.path();
    runCommand("secret-tool clear application ostrane-velloq purpose settings-key 2>/dev/null");
  }
};
using DesktopToken = TokenHome;

// None kept, one kept (private, never in the clear), replaced by the next, removed by an empty
// one; a file whose key is gone is an error, never a token.
TEST_F(DesktopToken, IsKeptProtectedReplacedAndRemoved) {
  auto none = tokens.load();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, "");

  const std::string path = desktopTokenPath(places);
  const std::string first = "5b1e0c2a-token-one", second = "9d77f3e4-token-two";
  ASSERT_FALSE(tokens.save(first));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(installDir(places)), 0700);
  EXPECT_EQ(readFileText(path).find(first), std::string::npos) << "the token in the clear";
  auto back = tokens.load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, first);

  ASSERT_FALSE(tokens.save(second));
  back = tokens.load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, second);

  ASSERT_FALSE(tokens.save(""));
  EXPECT_FALSE(exists(path));
  back = tokens.load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "");
  EXPECT_FALSE(tokens.remove());  // already gone

  ASSERT_FALSE(tokens.save(first));
  ASSERT_FALSE(box.forget());  // uninstall and revocation remove the key
  auto orphan = tokens.load();
  EXPECT_FALSE(orphan.ok());
}

}  // namespace
}  // namespace ov
