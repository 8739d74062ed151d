// The download policy of window "main": demo and text files of the service
// only, into Downloads under a cleaned name that is not taken; a finished
// download is shown selected in the file manager.
//
// Threads: on_webview_download is a framework callback on the main thread;
// showing a finished download runs on a short detached thread, so the event
// loop never waits for the desktop's helper programs. No state, no locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/types.h"
#include "service_config/service_config.h"

namespace mavren {

// Requested: true with `destination` replaced by the full target path, or false
// to cancel. Finished: a successful download with a known path is shown
// selected in the file manager.
bool on_webview_download(const ServiceConfig& config, framework::DownloadEvent& event);
// `name` with every byte outside ASCII letters, digits, "-", "." and "_" removed.
std::string sanitize_file_name(std::string_view name);
// The first of "stem.ext", "stem (1).ext" ... "stem (99).ext" at which nothing
// exists in `folder`; none when all are taken. A name whose status cannot be
// read counts as taken, so nothing is ever overwritten.
std::optional<std::filesystem::path> unique_download_path(const std::filesystem::path& folder,
                                                          std::string_view stem, std::string_view extension);

}  // namespace mavren
