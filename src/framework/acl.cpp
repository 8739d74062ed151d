/*
 * Decides whether a page in a given window may call a command. PermissionAuthority::resolve
 * expands each capability's permission references through the manifests into command keys, and
 * files a grant under each key for the local pages and each remote URL pattern the capability
 * names. Allowed and denied grants go into separate maps, which allows() consults with the denials
 * first. callers() reads the allowed map the other way round, from a window label to the origins
 * that hold some grant there. A bad reference or URL pattern fails the whole resolve.
 */
#include "framework/acl.h"

#include <fmt/format.h>

#include <algorithm>

#include <set>

namespace framework {
namespace {

// Lets an explicit default port compare equal to an absent one, as https with port 443 does. For a
// scheme not listed here the port is compared as given.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The module name of a manifest key: "core:event" -> "event".
std::string module_of(const std::string& manifest_key) {
  if (manifest_key.starts_with("core:")) return manifest_key.substr(5);
  return manifest_key;
}

std::string command_key(const std::string& manifest_key, const std::string& command) {
  // The application's own commands keep their bare name. Others take the plugin form: manifest
  // "core:event" with command "listen" becomes "plugin:event|listen".
  if (manifest_key == "__app-acl__") return command;
  return plugin_command_key(module_of(manifest_key), command);
}

const Permission* find_permission(const PermissionManifest& m, std::string_view id) {
  for (const auto& p : m.permissions)
    if (p.identifier == id) return &p;
  return nullptr;
}

// Collects the command keys a permission reference allows, following default
// sets into other manifests.
util::Result<void> collect(const std::map<std::string, PermissionManifest>& manifests,
                           const std::string& manifest_key, const std::string& perm,
                           std::vector<std::string>& out, std::set<std::string>& seen,
                           std::vector<std::string>& denied_out) {
  std::string ref = manifest_key + ":" + perm;
  // A reference already visited succeeds without adding anything, which ends cycles between
  // default sets and stops a shared permission from being collected twice.
  if (!seen.insert(ref).second) return {};
  auto mit = manifests.find(manifest_key);
  if (mit == manifests.end())
    return util::fail(fmt::format("unknown permission manifest `{}`", manifest_key));
  const PermissionManifest& m = mit->second;
  // "default" is reserved for the manifest's default set, so it is never looked up among the
  // single permissions.
  if (perm == "default") {
    if (!m.default_set) return util::fail(fmt::format("`{}` has no default set", manifest_key));
    for (const auto& entry : *m.default_set) {
      // The last colon splits the entry, because manifest names may contain one:
      // "core:event:default" is "default" in "core:event". An entry without a colon stays in the
      // current manifest.
      auto colon = entry.rfind(':');
      util::Result<void> r =
          colon == std::string::npos
              ? collect(manifests, manifest_key, entry, out, seen, denied_out)
              : collect(manifests, entry.substr(0, colon), entry.substr(colon + 1), out, seen, denied_out);
      if (!r) return r;
    }
    return {};
  }
  const Permission* p = find_permission(m, perm);
  if (!p) return util::fail(fmt::format("unknown permission `{}`", ref));
  for (const auto& c : p->commands_allowed) out.push_back(command_key(manifest_key, c));
  for (const auto& c : p->commands_denied) denied_out.push_back(command_key(manifest_key, c));
  return {};
}

bool grant_matches(const CommandGrant& g, const std::string& window_label, const std::string& webview_label,
                   const PageOrigin& origin) {
  // The origin must fit before any label is tried. A local page needs a local grant, and a remote
  // page whose URL does not parse matches nothing.
  if (origin.local) {
    if (!g.local) return false;
  } else {
    if (!g.remote) return false;
    auto url = util::parse_url(origin.url);
    if (!url || !g.remote->matches(*url)) return false;
  }
  // One fitting pattern from either list is enough; a grant with both lists empty matches no
  // window.
  for (const auto& w : g.window_patterns)
    if (glob_match(w, window_label)) return true;
  for (const auto& w : g.webview_patterns)
    if (glob_match(w, webview_label)) return true;
  return false;
}

}  // namespace

std::string plugin_command_key(std::string_view module, std::string_view command) {
  return fmt::format("plugin:{}|{}", module, command);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // star remembers the latest '*' and mark the text position where its run now ends. Only that
  // star is retried, so no recursion is needed. The comparison goes byte by byte, and '?' takes
  // exactly one byte.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more byte and matching resumes after it. With "a*c"
      // and "abcc" the star first takes nothing, then "b", then "bc", and the final "c" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

util::Result<RemotePattern> RemotePattern::compile(std::string_view pattern) {
  RemotePattern rp;
  rp.text = std::string(pattern);
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return util::fail(fmt::format("bad URL pattern `{}`", pattern));
  rp.scheme = std::string(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash) != "/*")
    return util::fail(fmt::format("bad URL pattern `{}`", pattern));
  std::string_view authority = rest.substr(0, slash);
  if (authority.empty()) return util::fail(fmt::format("bad URL pattern `{}`", pattern));
  // Let the URL parser normalise host and port exactly as it does for pages.
  auto url = util::parse_url(rp.scheme + "://" + std::string(authority) + "/");
  if (!url || !url->host) return util::fail(fmt::format("bad URL pattern `{}`", pattern));
  rp.host = *url->host;
  rp.port = url->port;
  // The default port is dropped here and again in matches(), so a pattern with https and port 443
  // fits a page URL with or without that port.
  if (rp.port && rp.port == default_port(rp.scheme)) rp.port.reset();
  return rp;
}

bool RemotePattern::matches(const util::Url& url) const {
  // Scheme and host must be equal as strings, without wildcards. Path and query play no part.
  if (url.scheme != scheme || !url.host || *url.host != host) return false;
  std::optional<uint16_t> p = url.port;
  if (p && p == default_port(url.scheme)) p.reset();
  return p == port;
}

util::Result<PermissionAuthority> PermissionAuthority::resolve(std::vector<PermissionManifest> manifests,
                                                               const std::vector<Capability>& capabilities) {
  PermissionAuthority a;
  for (auto& m : manifests) {
    std::sort(m.permissions.begin(), m.permissions.end(),
              [](const Permission& x, const Permission& y) { return x.identifier < y.identifier; });
    // The key is copied first because the manifest that holds it is moved into the map. emplace
    // keeps the existing entry when a key occurs twice.
    std::string key = m.key;
    a.manifests.emplace(key, std::move(m));
  }
  for (const auto& cap : capabilities) {
    std::vector<CommandGrant> contexts;
    // Each way a page may reach the capability becomes its own grant: local pages plus two URLs
    // make three, so a permission with two commands adds six. With neither, nothing is granted,
    // but the references are still checked.
    if (cap.local) contexts.push_back(CommandGrant{true, std::nullopt, cap.windows, {}});
    for (const auto& u : cap.remote_urls) {
      auto pat = MAVREN_TRY(RemotePattern::compile(u));
      contexts.push_back(CommandGrant{false, pat, cap.windows, {}});
    }
    for (const auto& ref : cap.permissions) {
      std::vector<std::string> allowed, denied;
      // Fresh for each reference, so it only removes repeats within one expansion. Two references
      // that reach the same command file its grants twice, which does not change the answer of
      // allows().
      std::set<std::string> seen;
      auto colon = ref.rfind(':');
      MAVREN_TRY(colon == std::string::npos ? collect(a.manifests, "__app-acl__", ref, allowed, seen, denied)
                                            : collect(a.manifests, ref.substr(0, colon),
                                                      ref.substr(colon + 1), allowed, seen, denied));
      for (const auto& key : allowed)
        for (const auto& g : contexts) a.allowed[key].push_back(g);
      // A denial carries the same windows and origins as its capability, so it does not reach
      // beyond them.
      for (const auto& key : denied)
        for (const auto& g : contexts) a.denied[key].push_back(g);
    }
  }
  return a;
}

PermissionAuthority::Callers PermissionAuthority::callers(const std::string& window_label) const {
  Callers out;
  for (const auto& [key, grants] : allowed) {
    for (const auto& g : grants) {
      // Only window patterns count here, not webview patterns. Denials are not consulted either,
      // so the result says who holds a grant in this window, and allows() still decides each
      // command.
      if (!std::ranges::any_of(g.window_patterns, [&](const auto& p) { return glob_match(p, window_label); }))
        continue;
      if (g.local) out.local = true;
      if (!g.remote) continue;
      // An origin is written without its default port; any other port is appended, as in ":8080".
      const bool default_port = !g.remote->port || (g.remote->scheme == "http" && *g.remote->port == 80) ||
                                (g.remote->scheme == "https" && *g.remote->port == 443);
      std::string origin = g.remote->scheme + "://" + g.remote->host;
      if (!default_port) {
        // Appended: GCC 12 misreads `":" + text` as an overlapping copy (-Wrestrict).
        origin += ':';
        origin += std::to_string(*g.remote->port);
      }
      // Many commands usually share an origin, so each one is listed once, in the order first met.
      if (std::ranges::find(out.remote_origins, origin) == out.remote_origins.end())
        out.remote_origins.push_back(std::move(origin));
    }
  }
  return out;
}

bool PermissionAuthority::allows(const std::string& command_key, const std::string& window_label,
                                 const std::string& webview_label, const PageOrigin& origin) const {
  // One matching denial settles the answer, even when the grant that allows the command comes from
  // another capability.
  if (auto d = denied.find(command_key); d != denied.end()) {
    for (const auto& g : d->second)
      if (grant_matches(g, window_label, webview_label, origin)) return false;
  }
  auto it = allowed.find(command_key);
  // A command that no capability names is refused.
  if (it == allowed.end()) return false;
  for (const auto& g : it->second)
    if (grant_matches(g, window_label, webview_label, origin)) return true;
  return false;
}

}  // namespace framework
