// An X display of one test's own: Xvfb with one 1920x1080x24 screen, so tests
// that take screenshots, click and look for the launcher's window can run
// side by side. It listens on its abstract socket alone (no TCP, no file in
// /tmp/.X11-unix): in a test's own network namespace it answers that test's
// processes only.
//
// Threads: construct and destroy on the test's main thread, after any move
// into another network namespace.
#pragma once

#include <filesystem>
#include <string>

#include "support/private_server.h"

namespace testsupport {

class PrivateDisplay : public PrivateServer {
 public:
  // Starts Xvfb, its output in `folder`/xvfb.log; throws when it cannot start
  // or names no display within 60 s.
  explicit PrivateDisplay(const std::filesystem::path& folder);

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }

 private:
  // Starts Xvfb on `number`; false when it ended without taking it.
  bool start(const std::string& log, int number);

  std::string name_;
};

}  // namespace testsupport
