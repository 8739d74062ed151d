// Steam grants its library folders to every user of the PC: an ownership rule
// here would refuse every game (README, "Design notes").
#include "platform/folder_trust.h"

namespace platform {

std::optional<std::string> others_can_change(const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace platform
