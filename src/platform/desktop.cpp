// The parts of desktop.h that do not depend on the system: the app record,
// the scheme's registry keys and the text functions.
#include "platform/desktop.h"

#include <mutex>

namespace platform {

namespace {

// A function-local static is built on first use, so the lock and the record below are ready even
// for a call made while other globals are still being constructed.
std::mutex& app_mutex() {
  static std::mutex m;
  return m;
}
std::optional<DesktopApp>& app_record() {
  static std::optional<DesktopApp> app;
  return app;
}

// The unsigned char matters: where char is signed, UTF-8 bytes above 0x7f would be negative and
// count as below 0x20.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

void set_desktop_app(DesktopApp app) {
  std::lock_guard lock(app_mutex());
  app_record() = std::move(app);
}

// Hands out a copy taken under the lock, so a caller can go on using it while another thread sets
// a new record.
std::optional<DesktopApp> desktop_app() {
  std::lock_guard lock(app_mutex());
  if (!app_record() || app_record()->id.empty()) return std::nullopt;
  return app_record();
}

void add_url_scheme_keys(RegistryBatch& batch, std::string_view scheme, std::string_view description,
                         std::string_view exe) {
  auto sz = [](std::string text) {
    RegValue v;
    v.type = RegType::Sz;
    v.text = std::move(text);
    return v;
  };
  const std::string base = "Software\\Classes\\" + std::string(scheme);
  // Windows takes a class for a URL scheme when a value named URL Protocol is present; its text
  // does not matter.
  batch.create_key(base)
      .set_value(base, "", sz("URL:" + std::string(description) + " protocol"))
      .set_value(base, "URL Protocol", sz(""));
  batch.create_key(base + "\\DefaultIcon").set_value(base + "\\DefaultIcon", "", sz(std::string(exe) + ",0"));
  const std::string command = base + "\\shell\\open\\command";
  // The quotes keep the path and the link one argument each, even when a folder name holds a
  // space.
  batch.create_key(command).set_value(command, "", sz("\"" + std::string(exe) + "\" \"%1\""));
}

// Commits even when the desktop files failed, because the overload adds the keys before it writes
// those files. The file error is then reported ahead of a registry error.
util::Result<void> register_url_scheme(std::string_view scheme, std::string_view description) {
  RegistryBatch batch(Hive::CurrentUser);
  auto files = register_url_scheme(batch, scheme, description);
  auto registry = batch.commit();
  if (!files) return files;
  return registry;
}

std::string desktop_string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else
      out.push_back(c);
  }
  return out;
}

std::vector<std::string> split_command_line(std::string_view line) {
  // Backslashes are literal unless they precede a quote: 2n of them then
  // give n and the quote toggles quoting, 2n+1 give n and a literal quote.
  std::vector<std::string> argv;
  std::string current;
  // Tells an empty argument from none: a "" b gives three arguments, while extra blanks between
  // words add nothing.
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
      // Three backslashes and a quote give one backslash and a literal quote, consumed here. After
      // an even run the quote is left for the next turn of the loop, which toggles quoting.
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
    // A single one of these characters puts the whole argument in quotes; a path such as
    // /usr/bin/x goes out unchanged.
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
    // Two layers of escaping, in this order: a$b is first quoted as "a\$b", then the backslash is
    // doubled for the string type, giving "a\\$b". A reader undoes them in reverse.
    exec += desktop_string_value(quoted);
  }
  if (!field.empty()) exec += " " + std::string(field);
  return exec;
}

// Running this on its own result gives the same text again, which lets write_if_changed skip the
// write when the default is already set.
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
  // Runs at the next header and at the end of the text, and adds the line if the section had no
  // entry for mime. The placed flag keeps a second [Default Applications] section from receiving
  // it again.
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
    // The first entry for mime is replaced where it stands and later ones are dropped, so no
    // duplicate competes with the new default.
    if (in_defaults && key_of(l) == mime) {
      if (!placed) out.push_back(line);
      placed = true;
      continue;
    }
    out.push_back(l);
  }
  close_section();
  // Without the section, one is appended after a single blank line; an empty text starts with the
  // header itself.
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
