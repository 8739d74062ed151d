// Whether this process's web views draw with GPU compositing. Free of GTK's
// own headers.
#pragma once

#include <filesystem>

namespace framework::gtk {

// The launcher's software-render fallback speaks WebView2's switch:
// "--disable-gpu" among the words of WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS.
// `arguments` may be null (the variable is unset).
bool gpu_switched_off(const char* arguments);

// Whether `dri` holds a DRM render node (renderD<N>) this process may open
// for reading and writing.
bool gpu_render_device_present(const std::filesystem::path& dri);

// Compositing on the GPU: not when the switch turns it off, nor without a
// render device. There Mesa draws with software GL, and compositing would only
// add WebKit's compositor set-up, a few hundred milliseconds in the web
// process before the first frame, which holds up any page loading behind it.
// Decided once per process, before the first web view.
bool gpu_compositing_wanted();

}  // namespace framework::gtk
