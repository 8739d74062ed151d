// Permission sets: which window, on which page, may call which command key.
// Built once (at start-up, from the embedded configuration) and read-only
// afterwards; the framework consults it for every page call before any
// handler runs. No locks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.h"
#include "util/error.h"
#include "util/url.h"

namespace framework {

struct Permission {
  std::string identifier;  // "allow-launch-csgo"
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct PermissionManifest {
  std::string key;  // "__app-acl__", "core:event", "notification", ...
  std::optional<std::vector<std::string>> default_set;
  std::vector<Permission> permissions;  // ordered by identifier
};

// A pattern of the URL Pattern standard of the form "<scheme>://<host>[:port]/*":
// the scheme, host and port must match exactly (no port = the default port);
// any path, query and fragment.
struct RemotePattern {
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
  static util::Result<RemotePattern> compile(std::string_view pattern);
  bool matches(const util::Url& url) const;
};

struct CommandGrant {
  bool local = false;                         // applies to local pages
  std::optional<RemotePattern> remote;        // or to remote pages matching this
  std::vector<std::string> window_patterns;   // shell-style globs
  std::vector<std::string> webview_patterns;  // empty in every grant of this system
};

struct Capability {
  std::string identifier;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // "__app-acl__:allow-x" style or "core:event:default"
};

struct PermissionAuthority {
  std::map<std::string, PermissionManifest> manifests;       // by key, byte order
  std::map<std::string, std::vector<CommandGrant>> allowed;  // command key -> grants
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool check_app_commands = true;

  // Resolves the capabilities against the manifests. Errors only for a
  // malformed capability (a build-time fault).
  static util::Result<PermissionAuthority> resolve(std::vector<PermissionManifest> manifests,
                                                   const std::vector<Capability>& capabilities);

  // True when a grant for `command_key` matches the window, webview and origin.
  bool allows(const std::string& command_key, const std::string& window_label,
              const std::string& webview_label, const PageOrigin& origin) const;

  // Who may call anything at all in that window: whether local pages may, and
  // the origins ("http://127.0.0.1:28471", default ports left out) of the
  // remote pages that may.
  struct Callers {
    bool local = false;
    std::vector<std::string> remote_origins;
  };
  Callers callers(const std::string& window_label) const;
};

// The command key of a framework module's command: "plugin:<module>|<command>".
std::string plugin_command_key(std::string_view module, std::string_view command);

// Shell-style glob (* and ?) over a whole label.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace framework
