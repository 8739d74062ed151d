// Who this launcher is: the application identifier (also the name of its
// folders and of its toasts' sender), the product name and the version of
// this build. Constants; any thread.
#pragma once

#include <string_view>

#include "version.h"

namespace mavren {

inline constexpr std::string_view IDENTIFIER = "com.mavrencsgo.launcher";
inline constexpr std::string_view PRODUCT_NAME = "MAVREN";

}  // namespace mavren
