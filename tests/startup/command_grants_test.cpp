// The routed commands against the permission manifests under config/: every
// routed command is declared and granted to some window, every granted
// command is routed, and the only declared names without a route are the
// four the launcher declares but never grants.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "startup/commands.h"
#include "support/paths.h"
#include "util/json.h"

namespace {

util::Json read_config(const std::string& name) {
  std::ifstream in(testsupport::source_dir() / "config" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto json = util::parse_json_strict(text.str());
  EXPECT_TRUE(json.has_value()) << name;
  return json ? *json : util::Json();
}

// "allow-set-game-directory" -> "set_game_directory"; permissions of the
// framework's own sets ("core:event:default") are not the launcher's commands.
std::optional<std::string> granted_command(const std::string& permission) {
  if (!permission.starts_with("allow-") || permission.find(':') != std::string::npos) return std::nullopt;
  std::string name = permission.substr(6);
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

TEST(CommandGrants, RegistryMatchesThePermissionManifests) {
  const auto registry = mavren::launcher_commands();
  std::set<std::string> routed;
  for (const auto& name : registry.names())
    EXPECT_TRUE(routed.insert(name).second) << "command " << name << " is registered twice";

  std::set<std::string> declared;
  const util::Json acl = read_config("app-acl.json");
  for (const auto& c : acl["commands"]) declared.insert(c.get<std::string>());
  std::set<std::string> granted;
  const util::Json capabilities = read_config("capabilities.json");
  for (const auto& cap : capabilities)
    for (const auto& p : cap["permissions"])
      if (auto name = granted_command(p.get<std::string>())) granted.insert(*name);

  for (const auto& name : routed) {
    EXPECT_TRUE(declared.contains(name))
        << "command " << name << " is routed but not declared in config/app-acl.json";
    EXPECT_TRUE(granted.contains(name))
        << "command " << name << " is routed but granted to nobody in config/capabilities.json";
  }
  for (const auto& name : granted)
    EXPECT_TRUE(routed.contains(name)) << "command " << name << " is granted but no module registers it";

  std::set<std::string> declared_only;
  for (const auto& name : declared)
    if (!routed.contains(name)) declared_only.insert(name);
  const std::set<std::string> kDeclaredOnly = {"apply_fps_settings", "game_config", "save_game_config",
                                               "validate_game_config"};
  EXPECT_EQ(declared_only, kDeclaredOnly);
}

}  // namespace
