// The application context, compiled in: identity and version, the window
// entry "main", the deep-link scheme, the updater's settings, the default
// window icon, the embedded shell pages and the permission authority. Built
// once on the context-creation thread; read-only afterwards.
#pragma once

#include <string_view>

#include "framework/context.h"
#include "identity/identity.h"
#include "service_config/service_config.h"
#include "util/error.h"

namespace mavren {

// The context for this build. An error only for a broken embedded
// configuration (a build-time fault).
util::Result<framework::Context> build_app_context(const ServiceConfig& config);

// The window entry "main" as configured.
framework::WindowConfig main_window_config();

// The embedded notification icon (a 128 x 128 RGBA PNG).
std::string_view notification_icon_png();

}  // namespace mavren
