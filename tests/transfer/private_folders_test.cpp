// The unattended secrets stay on the host: the install folder (host.dat, the program copy) and
// the key file's folder are neither browsed, downloaded, served as copied files nor written,
// however their path is spelled; the files next to them are.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "harness.h"
#include "platform/linux/places.h"

namespace ov::testing {
namespace {

// A home of its own: the data and configuration folders inside a temporary folder, with the
// install folder, the key file and ordinary files next to them.
struct Home {
  TempDir root;
  LinuxPlaces places;
  std::string install, keys, data, config;

  Home() {
    data = root / "data";
    config = root / "config";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    install = data + "/Ostrane/Velloq";
    keys = config + "/ostrane-velloq";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(keys);
    std::filesystem::create_directories(data + "/Ostrane/notes");
    writeFile(install + "/host.dat", "sealed settings");
    writeFile(install + "/ostrane-velloq", "program");
    writeFile(keys + "/settings.key", std::string(32, 'k'));
    writeFile(data + "/Ostrane/notes.txt", "ordinary");
    writeFile(config + "/other.conf", "ordinary too");
    std::filesystem::create_directory_symlink(install, root / "to-install");
    std::filesystem::create_directory_symlink(data, root / "to-data");
    std::filesystem::create_symlink(install + "/host.dat", root / "host-link");
    std::filesystem::create_symlink(keys + "/settings.key", root / "key-link");
  }
  ~Home() {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
};

struct PrivateRig {
  Home home;
  Rig rig{[this](transfer::TransfersOptions& o) {
    o.privateFolders = [this] { return home.places.privateFolders(); };
  }};
};

json browseFor(Rig& rig, const std::string& path) {
  const size_t before = rig.sink->ofType(35).size();
  rig.deliver(34, json{{"RequestId", "b1"}, {"Path", path}});
  EXPECT_TRUE(rig.sink->waitType(35, before + 1));
  return rig.sink->ofType(35).back().payload;
}

std::vector<std::string> names(const json& response) {
  std::vector<std::string> out;
  if (response["Entries"].is_array())
    for (const auto& e : response["Entries"])
      out.push_back(e["Name"]);
  return out;
}

// What the viewer got for transfer `id`: the data when it completed, else the error's reason.
struct Outcome {
  bool header = false;
  std::string data;
  std::string error;
};

Outcome outcomeOf(Rig& rig, const std::string& id) {
  EXPECT_TRUE(rig.sink->waitFor([&](const std::vector<Sent>& ms) {
    for (const auto& m : ms) {
      if (m.payload.value("TransferId", std::string()) != id) continue;
      if (m.type == 24) return true;
      if (m.type == 15 && m.payload["ChunkIndex"] == 0) return true;
    }
    return false;
  }));
  Outcome o;
  for (const auto& m : rig.sink->messages()) {
    if (m.payload.value("TransferId", std::string()) != id) continue;
    if (m.type == 14) o.header = true;
    if (m.type == 15) o.data += *base64Decode(m.payload["Data"].get<std::string>());
    if (m.type == 24) o.error = m.payload["Reason"];
  }
  return o;
}

void ackEverything(Rig& rig) {
  rig.sink->onMessage([&rig](const Sent& m) {
    if (m.type != 15) return;
    rig.deliver(
        16, json{{"TransferId", m.payload["TransferId"]}, {"ChunkIndex", m.payload["ChunkIndex"]}});
  });
}

TEST(TransferPrivateFolders, BrowsingThemIsDenied) {
  PrivateRig p;
  const Home& h = p.home;
  const std::string denied = std::strerror(EACCES);
  const std::vector<std::string> refused = {
      h.install,
      h.keys,
      h.install + "/",
      h.data + "//Ostrane/./Velloq",
      h.data + "/Ostrane/notes/../Velloq",
      h.root / "to-install",
      h.root / "to-data/Ostrane/Velloq",
      h.config + "/../config/ostrane-velloq",
  };
  for (const auto& path : refused) {
    json r = browseFor(p.rig, path);
    EXPECT_EQ(r["Success"], false) << path;
    EXPECT_EQ(r["Error"], denied) << path;
    EXPECT_TRUE(names(r).empty()) << path;
  }
  // The folder above lists the install folder by name; the ordinary folders list as ever.
  json parent = browseFor(p.rig, h.data + "/Ostrane");
  EXPECT_EQ(parent["Success"], true);
  EXPECT_EQ(names(parent), (std::vector<std::string>{"notes", "Velloq", "notes.txt"}));
  json config = browseFor(p.rig, h.config);
  EXPECT_EQ(config["Success"], true);
  EXPECT_EQ(names(config), (std::vector<std::string>{"ostrane-velloq", "other.conf"}));
}

TEST(TransferPrivateFolders, DownloadingFromThemIsNotFound) {
  PrivateRig p;
  const Home& h = p.home;
  ackEverything(p.rig);
  struct Case {
    std::string path;
    std::string shown;  // the name the refusal names
  };
  const std::vector<Case> refused = {
      {h.install + "/host.dat", "host.dat"},
      {h.install + "/ostrane-velloq", "ostrane-velloq"},
      {h.keys + "/settings.key", "settings.key"},
      {h.data + "/Ostrane/notes/../Velloq/host.dat", "host.dat"},
      {h.data + "//Ostrane/./Velloq//host.dat", "host.dat"},
      {h.root / "to-install/host.dat", "host.dat"},
      {h.root / "to-data/Ostrane/Velloq/host.dat", "host.dat"},
      {h.root / "host-link", "host-link"},
      {h.root / "key-link", "key-link"},
  };
  int n = 0;
  for (const auto& c : refused) {
    const std::string id = "d" + std::to_string(++n);
    p.rig.deliver(38, json{{"RequestId", id}, {"RemotePath", c.path}});
    Outcome o = outcomeOf(p.rig, id);
    EXPECT_FALSE(o.header) << c.path;
    EXPECT_EQ(o.error, "File not found on host: " + c.shown) << c.path;
  }
  const std::vector<std::pair<std::string, std::string>> served = {
      {h.data + "/Ostrane/notes.txt", "ordinary"},
      {h.root / "to-data/Ostrane/notes.txt", "ordinary"},
      {h.config + "/other.conf", "ordinary too"},
  };
  for (const auto& [path, bytes] : served) {
    const std::string id = "d" + std::to_string(++n);
    p.rig.deliver(38, json{{"RequestId", id}, {"RemotePath", path}});
    Outcome o = outcomeOf(p.rig, id);
    EXPECT_TRUE(o.header) << path;
    EXPECT_EQ(o.data, bytes) << path;
    EXPECT_EQ(o.error, "") << path;
  }
}

TEST(TransferPrivateFolders, CopiedFilesFromThemAreNotServed) {
  auto announced = std::make_shared<transfer::AnnouncedFiles>();
  Home home;
  Rig rig([&](transfer::TransfersOptions& o) {
    o.privateFolders = [&home] { return home.places.privateFolders(); };
    o.announced = announced;
  });
  ackEverything(rig);
  announced->publish("m1", {home.install + "/host.dat", home.keys + "/settings.key",
                            home.root / "host-link", home.data + "/Ostrane/notes.txt"});
  struct Case {
    std::int64_t index;
    std::string error;
    std::string data;
  } cases[] = {{0, "File not found on host: host.dat", ""},
               {1, "File not found on host: settings.key", ""},
               {2, "File not found on host: host-link", ""},
               {3, "", "ordinary"}};
  for (const auto& c : cases) {
    const std::string id = "f" + std::to_string(c.index);
    rig.deliver(45, json{{"RequestId", id},
                         {"ManifestId", "m1"},
                         {"EntryIndex", c.index},
                         {"SupportsChunkCompression", false}});
    Outcome o = outcomeOf(rig, id);
    EXPECT_EQ(o.error, c.error) << c.index;
    EXPECT_EQ(o.data, c.data) << c.index;
  }
}

TEST(TransferPrivateFolders, UploadsIntoThemAreRefused) {
  PrivateRig p;
  const Home& h = p.home;
  const std::vector<std::string> refused = {h.install, h.keys, h.root / "to-install",
                                            h.data + "/Ostrane/notes/../Velloq"};
  int n = 0;
  for (const auto& dir : refused) {
    const std::string id = "u" + std::to_string(++n);
    json head = header(id, "host.dat", 3, 1);
    head["DestinationDirectory"] = dir;
    head["Overwrite"] = true;
    p.rig.deliver(14, head);
    ASSERT_TRUE(p.rig.sink->waitFor([&](const std::vector<Sent>& ms) {
      for (const auto& m : ms)
        if (m.type == 24 && m.payload["TransferId"] == id) return true;
      return false;
    })) << dir;
    EXPECT_EQ(p.rig.sink->ofType(24).back().payload["Reason"],
              "The selected upload destination no longer exists.")
        << dir;
  }
  EXPECT_EQ(readFile(h.install + "/host.dat"), "sealed settings");
  EXPECT_EQ(namesIn(h.install), (std::set<std::string>{"host.dat", "ostrane-velloq"}));

  json head = header("ok", "fine.txt", 3, 1);
  head["DestinationDirectory"] = h.data + "/Ostrane";
  p.rig.deliver(14, head);
  p.rig.deliver(15, chunkJson("ok", 0, "abc"));
  ASSERT_TRUE(p.rig.sink->waitType(23));
  EXPECT_EQ(readFile(h.data + "/Ostrane/fine.txt"), "abc");
}

}  // namespace
}  // namespace ov::testing
