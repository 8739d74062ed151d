// The application context: the fixed description of the application that the
// framework needs before it can create a window. Built once, moved into the
// framework, read-only afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/acl.h"

namespace framework {

struct WindowConfig {
  std::string label;
  bool create = true;  // false: the application builds it in code
  std::string url;     // an app page ("index.html") or an absolute URL
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool devtools = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
};

struct PackageInfo {
  std::string name;
  std::string version;  // semantic version text
  std::string authors;
  std::string description;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;        // base64 of a minisign public-key file
  std::string install_mode;  // "passive"
  // The POSIX stand-in's installer runner (a build setting); empty: none.
  std::string installer_runner;
  // Test seams, as in the service configuration: an extra CA bundle and curl
  // connect-to entries. Empty in the program.
  std::string ca_file;
  std::vector<std::string> connect_to;
};

struct Icon {
  uint32_t width = 0, height = 0;
  std::string rgba;  // width*height*4 bytes, rows from the top
};

struct Context {
  std::string identifier;
  std::string product_name;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
  Icon default_window_icon;
  // Request path ("/index.html") -> page bytes, served under our own scheme.
  std::map<std::string, std::string> assets;
  PermissionAuthority authority;
  bool with_global_api = true;

  const WindowConfig* window(std::string_view label) const {
    for (const auto& w : windows)
      if (w.label == label) return &w;
    return nullptr;
  }
};

}  // namespace framework
