// The desktop shell's "open" action and the file manager, as the launcher uses
// them on Windows (ShellExecuteExW, explorer /select). On Linux they are
// xdg-open and the freedesktop FileManager1 D-Bus interface, both found on
// $PATH and started with an argv vector, never through a shell, so no part of
// a URL or a path can become a command.
//
// Threads: any thread. xdg-open is started and left to a thread of its own
// that reaps it, so an open answers at once, as the Windows shell call does;
// only select_in_file_manager waits, for dbus-send's answer (about 5 s at
// most), and is called off the main thread. No locks.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace platform {

// Opens a URL or a path with the user's preferred application (`xdg-open`).
// Fails when xdg-open cannot be started, with the system's text and number,
// "<text> (os error N)"; a failing exit of xdg-open comes later and is only
// logged ("xdg-open failed: <text> (os error N)", without the target).
// A target that xdg-open would read as an option (leading '-') is refused.
util::Result<void> shell_open(std::string_view target);

// Shows `file` selected in the file manager (FileManager1.ShowItems over the
// session bus, through `dbus-send`); when that is not available, opens the
// file's folder with xdg-open instead.
util::Result<void> select_in_file_manager(const std::filesystem::path& file);

// Opens a folder in the file manager (`xdg-open`).
util::Result<void> show_folder(const std::filesystem::path& folder);

}  // namespace platform
