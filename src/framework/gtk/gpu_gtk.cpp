/*
 * Decides whether web views composite on the GPU, from an environment switch and a probe of the
 * render devices. The switch is read first, and when it is set no device is opened.
 */
#include "framework/gtk/gpu_gtk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <system_error>

namespace framework::gtk {

bool gpu_switched_off(const char* arguments) {
  if (!arguments) return false;
  std::istringstream words(arguments);
  std::string word;
  // Whole words are compared, so a longer switch that merely starts the same does not count.
  while (words >> word)
    if (word == "--disable-gpu") return true;
  return false;
}

bool gpu_render_device_present(const std::filesystem::path& dri) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dri, ec);
  // A missing or unreadable directory means no device, not an exception.
  if (ec) return false;
  for (const auto& entry : it) {
    if (!entry.path().filename().string().starts_with("renderD")) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // One node that cannot be opened does not rule out the next.
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

bool gpu_compositing_wanted() {
  static const bool wanted = !gpu_switched_off(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS")) &&
                             gpu_render_device_present("/dev/dri");
  return wanted;
}

}  // namespace framework::gtk
