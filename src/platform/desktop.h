// The launcher as the user's desktop knows it: URL-scheme handlers and
// programs started at login. On Windows both live in the current user's
// registry (Software\Classes\<scheme>, ...\CurrentVersion\Run), and the keys
// are the whole effect: Windows reads them itself. On Linux the registry
// stand-in keeps the same keys, and the desktop's own files carry the effect,
// after the freedesktop specifications:
//
// - a desktop entry $XDG_DATA_HOME/applications/<id>.desktop naming the
//   executable (Exec "<exe>" %u) with MimeType x-scheme-handler/<scheme>,
//   made the default handler in $XDG_CONFIG_HOME/mimeapps.list ([Default
//   Applications]; every other line of that file is kept);
// - for the Run value named after the app, $XDG_CONFIG_HOME/autostart/<id>.desktop
//   with the value's command line, written when the value is set and removed
//   when it is deleted (registry_posix.cpp calls mirror_run_value).
//
// Each file is rewritten only when its content changes, beside its target and
// moved into place. Threads: any thread; the app record sits behind a mutex.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "util/error.h"

namespace platform {

struct DesktopApp {
  std::string id;    // names the desktop files: "<id>.desktop"
  std::string name;  // the entry's Name, and the name of its Run value
  std::string icon;  // the entry's Icon: an absolute file path or a theme name; may be empty
};

// Start-up sets this once, before it registers anything; until then the
// desktop files are not written (the registry still is). An app without an
// id stands for none.
void set_desktop_app(DesktopApp app);
std::optional<DesktopApp> desktop_app();

// Registers the running executable as the current user's handler of
// `scheme` links: the registry keys Windows reads ("URL:<description>
// protocol", DefaultIcon, shell\open\command "\"<exe>\" \"%1\"") and the
// desktop entry with its default-handler line.
util::Result<void> register_url_scheme(std::string_view scheme, std::string_view description);
// The same, with the registry keys added to `batch` (written when the caller
// commits it); the desktop files are written at once.
util::Result<void> register_url_scheme(RegistryBatch& batch, std::string_view scheme,
                                       std::string_view description);
// The registry part alone, for the executable `exe` (UTF-8): the keys of
// Software\Classes\<scheme> above, added to `batch`.
void add_url_scheme_keys(RegistryBatch& batch, std::string_view scheme, std::string_view description,
                         std::string_view exe);

// The Run key of the current user, as Windows has it.
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Follows a change of a current-user Run value: the autostart entry for the
// app's own value is written from its command line (`value`) or removed
// (none). Values of other names are not ours and change nothing. On Windows
// it does nothing: Windows reads the Run value itself.
util::Result<void> mirror_run_value(std::string_view name, const std::optional<RegValue>& value);

// A Windows command line ("\"C:\\a b\\x.exe\" --minimized") as its argument
// vector, by the rules Windows programs use to split it.
std::vector<std::string> split_command_line(std::string_view line);
// An argument vector as a desktop entry's Exec value, each argument quoted
// where the Desktop Entry specification asks; `field` (e.g. "%u") is
// appended as it stands. None when an argument cannot be written there
// (control characters).
std::optional<std::string> desktop_exec_line(const std::vector<std::string>& argv, std::string_view field);
// A value of a desktop entry's "string" type: backslashes escaped (on top of
// Exec's own quoting, for an Exec value).
std::string desktop_string_value(std::string_view s);
// mimeapps.list `text` with `mime`'s default set to `desktop_file` in
// [Default Applications], every other line and section kept.
std::string with_default_handler(std::string_view text, std::string_view mime, std::string_view desktop_file);

}  // namespace platform
