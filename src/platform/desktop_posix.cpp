// The desktop's own files beside the registry stand-in's keys (desktop.h).
#include "platform/desktop.h"

#include <cstdint>

#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace platform {

namespace {

// mimeapps.list is the user's file, edited by other programs too: one larger
// than this is left alone rather than read whole.
constexpr uintmax_t kMaxMimeappsBytes = 1024 * 1024;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Registry value names ignore case, so a Run value "app" still belongs to an app named "App". Only
// ASCII letters are folded, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Rewrites `target` with `content` unless it already holds exactly that.
util::Result<void> write_if_changed(const std::filesystem::path& target, const std::string& content) {
  std::error_code ec;
  // The sizes are compared first, so the old file is read only when it could be equal. A failed
  // read falls through to the write.
  if (std::filesystem::is_regular_file(target, ec) &&
      std::filesystem::file_size(target, ec) == content.size()) {
    if (auto old = read_file(target); old && *old == content) return {};
  }
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return util::fail("cannot create " + target.parent_path().string() + ": " + ec.message());
  return write_file_atomic(target, content);
}

util::Result<std::string> executable_text() {
  auto exe = MAVREN_TRY(executable_path());
  return exe.string();
}

// The caller passes exec already quoted and escaped by desktop_exec_line; another pass through
// desktop_string_value would double its backslashes again. The text in extra is whole lines, each
// with its own newline.
std::string entry_text(const DesktopApp& app, std::string_view exec, std::string_view extra) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + desktop_string_value(app.name) + "\n";
  if (!app.icon.empty()) text += "Icon=" + desktop_string_value(app.icon) + "\n";
  text += "Exec=" + std::string(exec) + "\n";
  text += extra;
  return text;
}

// Writes the entry before the list, so a failure to write the entry returns before the default
// handler is pointed at it.
util::Result<void> write_scheme_desktop_files(const DesktopApp& app, std::string_view scheme,
                                              const std::string& exe) {
  auto data = local_app_data_dir();
  auto config = roaming_app_data_dir();
  if (!data || !config) return util::fail("no XDG data or configuration folder");
  auto exec = desktop_exec_line({exe}, "%u");
  if (!exec) return util::fail("the executable's path cannot be written in a desktop entry: " + exe);
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  const std::string file = app.id + ".desktop";
  MAVREN_TRY(
      write_if_changed(*data / "applications" / file,
                       entry_text(app, *exec, "Terminal=false\nNoDisplay=true\nMimeType=" + mime + ";\n")));

  const auto list = *config / "mimeapps.list";
  std::string old;
  std::error_code ec;
  auto status = std::filesystem::status(list, ec);
  // Only a missing list counts as empty. Anything else that is not a regular file stops here, and
  // so does a failed read, since going on with an empty text would replace the user's other
  // defaults with our line alone.
  if (status.type() == std::filesystem::file_type::regular) {
    if (std::filesystem::file_size(list, ec) > kMaxMimeappsBytes)
      return util::fail(list.string() + " is too large");
    old = MAVREN_TRY(read_file(list));
  } else if (status.type() != std::filesystem::file_type::not_found) {
    return util::fail(list.string() + " is not a regular file");
  }
  return write_if_changed(list, with_default_handler(old, mime, file));
}

}  // namespace

// The keys join the batch first, so the caller can still commit them when writing the desktop
// files fails. Without an app record the keys are the whole effect.
util::Result<void> register_url_scheme(RegistryBatch& batch, std::string_view scheme,
                                       std::string_view description) {
  const std::string exe = MAVREN_TRY(executable_text());
  add_url_scheme_keys(batch, scheme, description, exe);
  // The desktop's files do not depend on the stand-in: a corrupt hive file
  // leaves Linux links working.
  if (auto app = desktop_app()) MAVREN_TRY(write_scheme_desktop_files(*app, scheme, exe));
  return {};
}

util::Result<void> mirror_run_value(std::string_view name, const std::optional<RegValue>& value) {
  auto app = desktop_app();
  if (!app || !iequals(name, app->name)) return {};
  auto config = roaming_app_data_dir();
  if (!config) return util::fail("no XDG configuration folder");
  const auto entry = *config / "autostart" / (app->id + ".desktop");
  // Removing an entry that is already gone is no error, so deleting the value twice succeeds.
  if (!value) {
    std::error_code ec;
    std::filesystem::remove(entry, ec);
    if (ec) return util::fail("cannot remove " + entry.string() + ": " + ec.message());
    return {};
  }
  if (value->type != RegType::Sz && value->type != RegType::ExpandSz)
    return util::fail("the Run value is not a command line");
  // The value follows Windows quoting and Exec has its own rules, so the line is split and quoted
  // anew: /opt/a$b/x --min becomes "/opt/a\\$b/x" --min.
  auto argv = split_command_line(value->text);
  if (argv.empty()) return util::fail("the Run value is empty");
  // No field code here: a start at login has no link to hand over.
  auto exec = desktop_exec_line(argv, "");
  if (!exec) return util::fail("the Run value cannot be written in a desktop entry");
  return write_if_changed(entry, entry_text(*app, *exec, "Terminal=false\nX-GNOME-Autostart-enabled=true\n"));
}

}  // namespace platform
