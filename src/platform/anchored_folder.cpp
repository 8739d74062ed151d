// What the two backends of AnchoredFolder share: ownership of what it holds
// (release() is each system's own).
#include "platform/anchored_folder.h"

#include <utility>

namespace platform {

AnchoredFolder::AnchoredFolder(AnchoredFolder&& other) noexcept
    : path_(std::move(other.path_)), held_(std::exchange(other.held_, {})) {}

AnchoredFolder& AnchoredFolder::operator=(AnchoredFolder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = std::exchange(other.held_, {});
  }
  return *this;
}

AnchoredFolder::~AnchoredFolder() {
  release();
}

}  // namespace platform
