// A whole launcher on the headless backend in a process of its own, for the
// install that ends the process: its auto-update thread finds the release on
// the test's release server and installs it through the installer runner.
//   update-child <ca file> <connect-to entry> <public key base64> <runner> <exit marker>
// Ends with 0 from inside the install; 3 when the install did not end it
// within 60 s, 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/headless_launcher.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  testsupport::LauncherOptions options;
  options.ca_file = argv[1];
  options.connect_to = {argv[2]};
  options.updater_pubkey = argv[3];
  options.installer_runner = argv[4];
  options.exit_marker = std::filesystem::path(argv[5]);
  testsupport::HeadlessLauncher launcher(options);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::fprintf(stderr, "update-child: the install did not end the launcher\n");
  return 3;
}
