/*
 * Asks a Rig for folder listings with type 34 messages and checks the type 35 replies: order,
 * links, errors and the cut made for big folders. Each test builds its own Rig and temporary
 * folder and sends its requests through browseFor. Where dumped JSON is compared, the order of the
 * keys counts as well as the values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace ov::testing {
namespace {

// Counts the replies before sending, so that it waits for a new one even when the rig has answered
// earlier requests with the same id. Send one request at a time, because the last reply is taken
// as the answer.
json browseFor(Rig& rig, const std::string& path) {
  const size_t before = rig.sink->ofType(35).size();
  rig.deliver(34, json{{"RequestId", "b1"}, {"Path", path}});
  EXPECT_TRUE(rig.sink->waitType(35, before + 1));
  return rig.sink->ofType(35).back().payload;
}

std::vector<std::string> names(const json& response) {
  std::vector<std::string> out;
  for (const auto& e : response["Entries"])
    out.push_back(e["Name"]);
  return out;
}

void setTime(const std::string& path, time_t seconds, long nanos) {
  timespec ts[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(TransferBrowse, FoldersFirstThenNamesInLowerCase) {
  Rig rig;
  TempDir d;
  writeFile(d / "setup.exe", "12345");
  writeFile(d / "Readme.txt", "1");
  writeFile(d / "apple", "");
  std::filesystem::create_directory(d / "Bin");
  std::filesystem::create_directory(d / "zeta");
  std::filesystem::create_directory(d / "alpha");
  // 1709647629 is 2024-03-05T14:07:09Z. The half second must appear as ".5" without trailing
  // zeros, and the whole second of "Bin" without a fraction.
  setTime(d / "setup.exe", 1709647629, 500000000);
  setTime(d / "Bin", 1709647629, 0);
  json r = browseFor(rig, d.path());
  EXPECT_EQ(r["RequestId"], "b1");
  EXPECT_EQ(r["Path"], d.path());
  EXPECT_EQ(r["Success"], true);
  EXPECT_TRUE(r["Error"].is_null());
  // Case is ignored within each group: by bytes, "Bin" would come before "alpha" and "Readme.txt"
  // before "apple".
  EXPECT_EQ(names(r),
            (std::vector<std::string>{"alpha", "Bin", "zeta", "apple", "Readme.txt", "setup.exe"}));
  EXPECT_EQ(r["Entries"][1].dump(),
            R"({"Name":"Bin","IsDirectory":true,"Size":0,"LastModified":"2024-03-05T14:07:09Z"})");
  EXPECT_EQ(r["Entries"][5].dump(), R"({"Name":"setup.exe","IsDirectory":false,"Size":5,)"
                                    R"("LastModified":"2024-03-05T14:07:09.5Z"})");
}

TEST(TransferBrowse, LinksAreFollowedAndDanglingOnesLeftOut) {
  Rig rig;
  TempDir d;
  std::filesystem::create_directory(d / "real");
  writeFile(d / "data", "123");
  ASSERT_EQ(symlink((d / "real").c_str(), (d / "to-folder").c_str()), 0);
  ASSERT_EQ(symlink((d / "data").c_str(), (d / "to-file").c_str()), 0);
  ASSERT_EQ(symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
  // The byte 0xff cannot occur in UTF-8, so this name is expected to be missing from the listing,
  // like the dangling link.
  writeFile(d / std::string("bad\xff name"), "");
  json r = browseFor(rig, d.path());
  EXPECT_EQ(names(r), (std::vector<std::string>{"real", "to-folder", "data", "to-file"}));
  EXPECT_EQ(r["Entries"][1]["IsDirectory"], true);
  EXPECT_EQ(r["Entries"][3]["Size"], 3);
}

TEST(TransferBrowse, MissingEmptyAndDotDot) {
  Rig rig;
  TempDir d;
  json missing = browseFor(rig, d / "nowhere");
  EXPECT_EQ(missing.dump(), json({{"RequestId", "b1"},
                                  {"Path", d / "nowhere"},
                                  {"Success", false},
                                  {"Error", "No such file or directory"},
                                  {"Entries", json::array()}})
                                .dump());
  std::filesystem::create_directory(d / "empty");
  json empty = browseFor(rig, d / "empty");
  EXPECT_EQ(empty["Success"], true);
  // An empty folder gives null entries, while the failure above gives an empty array.
  EXPECT_TRUE(empty["Entries"].is_null());
  EXPECT_TRUE(empty["Error"].is_null());
  std::filesystem::create_directory(d / "Users");
  writeFile(d / "Users/u.txt", "");
  json dotdot = browseFor(rig, d / "empty/../Users");
  EXPECT_EQ(dotdot["Path"], d / "Users");
  EXPECT_EQ(names(dotdot), std::vector<std::string>{"u.txt"});
  json file = browseFor(rig, d / "Users/u.txt");
  EXPECT_EQ(file["Success"], false);
  EXPECT_EQ(file["Error"], "Not a directory");
}

TEST(TransferBrowse, ABigFolderIsCutToOneMessage) {
  Rig rig;
  TempDir d;
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%05d.dat", i);
    int fd = open((d / name).c_str(), O_CREAT | O_WRONLY, 0600);
    close(fd);
  }
  // By name alone this folder would come last; finding it first shows that sorting happens before
  // the cut.
  std::filesystem::create_directory(d / "zz-folder");
  json r = browseFor(rig, d.path());
  EXPECT_EQ(r["Success"], true);
  const size_t shown = r["Entries"].size();
  EXPECT_GT(shown, 400u);
  EXPECT_LT(shown, 10001u);
  EXPECT_EQ(r["Entries"][0]["Name"], "zz-folder");
  EXPECT_EQ(r["Error"], "Only the first " + std::to_string(shown) +
                            " of 10001 items are shown in "
                            "this folder.");
  const std::string message = wrapJson(35, r.dump());
  EXPECT_LE(message.size(), 60000u + 1000u);
  // The budget rule: 300 plus each entry's JSON and 16 stays within 60,000, and one more
  // would not have.
  size_t total = 300;
  for (const auto& e : r["Entries"])
    total += e.dump().size() + 16;
  EXPECT_LE(total, 60000u);
  // The file names are equally long, so the last entry shown measures the next one. With entries
  // of 100 bytes each costs 116: 514 of them make 300 + 59,624 = 59,924, and one more would reach
  // 60,040.
  EXPECT_GT(total + r["Entries"][shown - 1].dump().size() + 16, 60000u);
}

}  // namespace
}  // namespace ov::testing
