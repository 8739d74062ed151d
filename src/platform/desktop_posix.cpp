#include "platform/desktop.h"

#include <cstdint>
#include <mutex>

#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace platform {

namespace {

// mimeapps.list is the user's file, edited by other programs too: one larger
// than this is left alone rather than read whole.
constexpr uintmax_t kMaxMimeappsBytes = 1024 * 1024;

std::mutex& app_mutex() {
  static std::mutex m;
  return m;
}
std::optional<DesktopApp>& app_record() {
  static std::optional<DesktopApp> app;
  return app;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A value of the "string" type: its own escapes come on top of Exec's quoting.
std::string escape_string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else
      out.push_back(c);
  }
  return out;
}

// Rewrites `target` with `content` unless it already holds exactly that.
util::Result<void> write_if_changed(const std::filesystem::path& target, const std::string& content) {
  std::error_code ec;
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

std::string entry_text(const DesktopApp& app, std::string_view exec, std::string_view extra) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + escape_string_value(app.name) + "\n";
  if (!app.icon.empty()) text += "Icon=" + escape_string_value(app.icon) + "\n";
  text += "Exec=" + std::string(exec) + "\n";
  text += extra;
  return text;
}

void add_scheme_registry(RegistryBatch& batch, std::string_view scheme, std::string_view description,
                         const std::string& exe) {
  auto sz = [](std::string text) {
    RegValue v;
    v.type = RegType::Sz;
    v.text = std::move(text);
    return v;
  };
  const std::string base = "Software\\Classes\\" + std::string(scheme);
  batch.create_key(base)
      .set_value(base, "", sz("URL:" + std::string(description) + " protocol"))
      .set_value(base, "URL Protocol", sz(""));
  batch.create_key(base + "\\DefaultIcon").set_value(base + "\\DefaultIcon", "", sz(exe + ",0"));
  const std::string command = base + "\\shell\\open\\command";
  batch.create_key(command).set_value(command, "", sz("\"" + exe + "\" \"%1\""));
}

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

void set_desktop_app(DesktopApp app) {
  std::lock_guard lock(app_mutex());
  app_record() = std::move(app);
}

std::optional<DesktopApp> desktop_app() {
  std::lock_guard lock(app_mutex());
  if (!app_record() || app_record()->id.empty()) return std::nullopt;
  return app_record();
}

util::Result<void> register_url_scheme(RegistryBatch& batch, std::string_view scheme,
                                       std::string_view description) {
  const std::string exe = MAVREN_TRY(executable_text());
  add_scheme_registry(batch, scheme, description, exe);
  // The desktop's files do not depend on the stand-in: a corrupt hive file
  // leaves Linux links working.
  if (auto app = desktop_app()) MAVREN_TRY(write_scheme_desktop_files(*app, scheme, exe));
  return {};
}

util::Result<void> register_url_scheme(std::string_view scheme, std::string_view description) {
  RegistryBatch batch(Hive::CurrentUser);
  auto files = register_url_scheme(batch, scheme, description);
  auto registry = batch.commit();
  if (!files) return files;
  return registry;
}

util::Result<void> mirror_run_value(std::string_view name, const std::optional<RegValue>& value) {
  auto app = desktop_app();
  if (!app || !iequals(name, app->name)) return {};
  auto config = roaming_app_data_dir();
  if (!config) return util::fail("no XDG configuration folder");
  const auto entry = *config / "autostart" / (app->id + ".desktop");
  if (!value) {
    std::error_code ec;
    std::filesystem::remove(entry, ec);
    if (ec) return util::fail("cannot remove " + entry.string() + ": " + ec.message());
    return {};
  }
  if (value->type != RegType::Sz && value->type != RegType::ExpandSz)
    return util::fail("the Run value is not a command line");
  auto argv = split_command_line(value->text);
  if (argv.empty()) return util::fail("the Run value is empty");
  auto exec = desktop_exec_line(argv, "");
  if (!exec) return util::fail("the Run value cannot be written in a desktop entry");
  return write_if_changed(entry, entry_text(*app, *exec, "Terminal=false\nX-GNOME-Autostart-enabled=true\n"));
}

std::vector<std::string> split_command_line(std::string_view line) {
  // Backslashes are literal unless they precede a quote: 2n of them then
  // give n and the quote toggles quoting, 2n+1 give n and a literal quote.
  std::vector<std::string> argv;
  std::string current;
  bool in_arg = false;
  bool quoted = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) argv.push_back(std::move(current));
      current.clear();
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (in_arg) argv.push_back(std::move(current));
  return argv;
}

std::optional<std::string> desktop_exec_line(const std::vector<std::string>& argv, std::string_view field) {
  std::string exec;
  for (const auto& arg : argv) {
    if (arg.empty() || has_control(arg)) return std::nullopt;
    bool plain = true;
    for (char c : arg)
      if (std::string_view(" \t\"'\\><~|&;$*?#()`=%").find(c) != std::string_view::npos) plain = false;
    std::string quoted;
    if (plain) {
      quoted = arg;
    } else {
      quoted = "\"";
      for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        // A field code inside quotes is still expanded: %% is a literal %.
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
      }
      quoted += "\"";
    }
    if (!exec.empty()) exec.push_back(' ');
    exec += escape_string_value(quoted);
  }
  if (!field.empty()) exec += " " + std::string(field);
  return exec;
}

std::string with_default_handler(std::string_view text, std::string_view mime,
                                 std::string_view desktop_file) {
  const std::string line = std::string(mime) + "=" + std::string(desktop_file) + ";";
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto trimmed = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  auto key_of = [&](std::string_view s) {
    s = trimmed(s);
    size_t eq = s.find('=');
    return eq == std::string_view::npos ? std::string_view{} : trimmed(s.substr(0, eq));
  };
  std::vector<std::string> out;
  bool in_defaults = false;
  bool seen_section = false;
  bool placed = false;
  auto close_section = [&] {
    if (in_defaults && !placed) {
      // After the section's last entry, before the blank lines that end it.
      size_t at = out.size();
      while (at > 0 && trimmed(out[at - 1]).empty()) --at;
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), line);
      placed = true;
    }
  };
  for (const auto& l : lines) {
    std::string_view t = trimmed(l);
    if (t.starts_with("[")) {
      close_section();
      in_defaults = t == "[Default Applications]";
      seen_section = seen_section || in_defaults;
      out.push_back(l);
      continue;
    }
    if (in_defaults && key_of(l) == mime) {
      if (!placed) out.push_back(line);
      placed = true;
      continue;
    }
    out.push_back(l);
  }
  close_section();
  if (!seen_section) {
    while (!out.empty() && trimmed(out.back()).empty()) out.pop_back();
    if (!out.empty()) out.emplace_back();
    out.emplace_back("[Default Applications]");
    out.push_back(line);
  }
  std::string result;
  for (const auto& l : out) result += l + "\n";
  return result;
}

}  // namespace platform
