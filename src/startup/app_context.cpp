/*
 * Gathers what the framework needs to start: identity, window, updater settings, pages and
 * permissions. build_app_context fills one Context from the service configuration and the embedded
 * files. The permission part runs in three steps: manifests lists what can be allowed or denied
 * for each command, capabilities says which windows and addresses receive which permissions, and
 * PermissionAuthority resolves the two together. A missing page or an unreadable permission file
 * ends the build with an error, while a missing icon does not.
 */
#include "startup/app_context.h"

#include <fmt/format.h>

#include "framework/embedded.h"
#include "util/json.h"

namespace mavren {
namespace {

// Both errors carry the path, since several files are read this way and the caller passes the
// message on unchanged.
util::Result<util::Json> embedded_json(std::string_view path) {
  auto bytes = framework::embedded_file(path);
  if (!bytes) return util::fail(fmt::format("{} is not embedded", path));
  auto json = util::parse_json_strict(*bytes);
  if (!json) return util::fail(fmt::format("{}: {}", path, json.error().message));
  return json;
}

// Underscores become hyphens: the prefix "allow-" with open_launcher gives "allow-open-launcher".
// Entries in capabilities.json have to use this spelling to name a command's permission.
std::string permission_id(std::string prefix, std::string_view command) {
  for (char c : command) prefix.push_back(c == '_' ? '-' : c);
  return prefix;
}

util::Result<std::vector<framework::PermissionManifest>> manifests() {
  std::vector<framework::PermissionManifest> out;
  auto app = MAVREN_TRY(embedded_json("config/app-acl.json"));
  framework::PermissionManifest acl;
  acl.key = "__app-acl__";
  for (const auto& c : (app)["commands"]) {
    std::string name = c.get<std::string>();
    // The second member lists the commands a permission allows and the third those it denies, so
    // each command yields a pair that differs only in where its name stands.
    acl.permissions.push_back({permission_id("allow-", name), {name}, {}});
    acl.permissions.push_back({permission_id("deny-", name), {}, {name}});
  }
  out.push_back(std::move(acl));

  auto fw = MAVREN_TRY(embedded_json("config/framework-manifests.json"));
  // Here each key of the object is a manifest of its own, unlike the application's file, which
  // fills a single one.
  for (auto it = fw.begin(); it != fw.end(); ++it) {
    framework::PermissionManifest m;
    m.key = it.key();
    std::vector<std::string> defaults;
    for (const auto& d : it.value()["default"]) defaults.push_back(d.get<std::string>());
    // Only the framework's manifests carry a default set; the application's manifest above is left
    // without one.
    m.default_set = defaults;
    for (const auto& c : it.value()["commands"]) {
      std::string name = c.get<std::string>();
      m.permissions.push_back({permission_id("allow-", name), {name}, {}});
      m.permissions.push_back({permission_id("deny-", name), {}, {name}});
    }
    out.push_back(std::move(m));
  }
  return out;
}

util::Result<std::vector<framework::Capability>> capabilities(const ServiceConfig& config) {
  auto caps = MAVREN_TRY(embedded_json("config/capabilities.json"));
  std::vector<framework::Capability> out;
  for (const auto& c : caps) {
    framework::Capability cap;
    cap.identifier = c["identifier"].get<std::string>();
    cap.local = c["local"].get<bool>();
    for (const auto& r : c["remote"]) {
      std::string pattern = r.get<std::string>();
      // Only the first placeholder in a pattern is replaced, and 6 is the length of "{site}". A
      // pattern "{site}/app" becomes the configured site address followed by "/app"; one without
      // the placeholder is kept as it is.
      if (auto pos = pattern.find("{site}"); pos != std::string::npos)
        pattern.replace(pos, 6, config.site_url);
      cap.remote_urls.push_back(pattern);
    }
    for (const auto& w : c["windows"]) cap.windows.push_back(w.get<std::string>());
    for (const auto& p : c["permissions"]) cap.permissions.push_back(p.get<std::string>());
    out.push_back(std::move(cap));
  }
  return out;
}

}  // namespace

// The label must stay "main", since show_main_window and on_main_window_event look for that name.
// With create and visible off, this record alone puts no window on the screen. The smallest size
// allowed, 1000 by 640, gives a zoom of 83 percent, still above the floor of 80.
framework::WindowConfig main_window_config() {
  framework::WindowConfig w;
  w.label = "main";
  w.create = false;
  w.url = "index.html";
  w.title = "MAVREN";
  w.width = 1200;
  w.height = 760;
  w.min_width = 1000;
  w.min_height = 640;
  w.center = true;
  w.maximizable = false;
  w.visible = false;
  w.decorations = false;
  w.devtools = false;
  return w;
}

// A missing icon gives an empty view and not an error, so callers must be ready for zero bytes.
std::string_view notification_icon_png() {
  return framework::embedded_file("icons/notification-icon.png").value_or(std::string_view());
}

util::Result<framework::Context> build_app_context(const ServiceConfig& config) {
  framework::Context ctx;
  ctx.identifier = std::string(IDENTIFIER);
  ctx.product_name = std::string(PRODUCT_NAME);
  ctx.package = {"MAVREN", std::string(LAUNCHER_VERSION), "", "Desktop launcher for MAVREN"};
  ctx.windows.push_back(main_window_config());
  ctx.deep_link_schemes = {"mavren"};
  ctx.updater.endpoints = {config.site_url + "/downloads/latest.json"};
  ctx.updater.pubkey = config.updater_pubkey;
  ctx.updater.install_mode = "passive";
  ctx.updater.installer_runner = config.installer_runner;
  ctx.updater.ca_file = config.ca_file;
  ctx.updater.connect_to = config.connect_to;
  // The pixels are raw, with no header to tell their size, so the length is the only check: 32 by
  // 32 pixels of 4 bytes make 4096. On any other length the default icon stays unset and the build
  // goes on.
  if (auto icon = framework::embedded_file("icons/window-icon.rgba"); icon && icon->size() == 32 * 32 * 4) {
    ctx.default_window_icon = framework::Icon{32, 32, std::string(*icon)};
  }
  for (const char* page : {"index.html", "updating.html"}) {
    auto bytes = framework::embedded_file(std::string("launcher-shell/") + page);
    if (!bytes) return util::fail(fmt::format("{} is not embedded", page));
    // Assets are keyed with a leading slash, as "/index.html", although the window's url is
    // written without one.
    ctx.assets[std::string("/") + page] = std::string(*bytes);
  }
  auto m = MAVREN_TRY(manifests());
  auto caps = MAVREN_TRY(capabilities(config));
  // Resolved last because it needs both lists; the manifests are moved in and must not be used
  // afterwards.
  auto authority = MAVREN_TRY(framework::PermissionAuthority::resolve(std::move(m), caps));
  ctx.authority = std::move(authority);
  return ctx;
}

}  // namespace mavren
