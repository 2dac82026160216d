// A test program (never shipped) that installs itself for unattended access with the real
// backends, the way host mode will:
//   install_probe install <server address> <password>   prints "installed <id> <fingerprint>
//   <copy>" install_probe load                                   prints "loaded <id> <fingerprint>
//   <server>" install_probe uninstall                              prints "removed" install_probe
//   --background                           writes its own file and arguments to
//                                                        $OV_PROBE_MARKER (a sign-in start)

#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/log.h"
#include "frame/config.h"
#include "frame/http_client.h"
#include "platform/linux/autostart.h"
#include "platform/linux/places.h"
#include "platform/linux/secret_box.h"
#include "unattended/install_service.h"
#include "unattended/registration.h"
#include "unattended/settings.h"

namespace {

// Stands in for the real password hash, which is not this program's concern: 32 bytes.
ov::Result<std::string> probeHash(std::string_view password) {
  std::string out(32, '\0');
  unsigned int size = 0;
  std::string input = "probe:" + std::string(password);
  EVP_Digest(input.data(), input.size(), reinterpret_cast<unsigned char*>(out.data()), &size,
             EVP_sha256(), nullptr);
  return out;
}

int fail(const ov::Error& err) {
  std::printf("error %s\n", err.message().c_str());
  return 1;
}

int markSignInStart(int argc, char** argv) {
  const char* marker = std::getenv("OV_PROBE_MARKER");
  if (!marker) return 2;
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::ofstream out(marker);
  out << "exe=" << std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) << "\n";
  for (int i = 1; i < argc; ++i)
    out << "arg=" << argv[i] << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--background") return markSignInStart(argc, argv);
  if (argc < 2) return 2;
  const std::string command = argv[1];

  ov::LinuxPlaces places;
  (void)ov::processLog().open(ov::logFilePath(places));
  ov::LinuxSecretBox box(places);
  ov::SettingsStore store(places, box);
  ov::LinuxAutostart autostart(places);
  std::string server = argc >= 3 ? argv[2] : "";
  // The shared client as start-up builds it when RC_SERVER is not set.
  ov::HttpClient http(ov::tlsConfig("support.ostrane.com"));
  ov::Registration registration(http, places);
  ov::InstallService service(ov::InstallParts{.places = &places,
                                              .store = &store,
                                              .autostart = &autostart,
                                              .registration = &registration,
                                              .hashPassword = probeHash});
  int code = 0;
  if (command == "install" && argc == 4) {
    auto installed = service.install(server, argv[3]);
    if (!installed) {
      code = fail(installed.error());
    } else {
      std::printf("installed %s %s %s\n", installed->uniqueId.c_str(),
                  installed->fingerprint.c_str(), ov::programCopyPath(places).c_str());
    }
  } else if (command == "load") {
    auto loaded = store.load();
    if (!loaded) {
      code = fail(loaded.error());
    } else {
      std::printf("loaded %s %s %s\n", loaded->uniqueId.c_str(), loaded->fingerprint.c_str(),
                  loaded->serverUrl.c_str());
    }
  } else if (command == "uninstall") {
    ov::Error err = service.uninstall();
    code = err ? fail(err) : (std::printf("removed\n"), 0);
  } else {
    code = 2;
  }
  ov::processLog().close();
  return code;
}
