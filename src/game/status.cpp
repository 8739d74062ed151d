// The launcher status the page shows: Steam, the game, its game-coordinator
// component, the active account and where the game was looked for.
#include <algorithm>

#include "game/discovery.h"
#include "util/utf8_lossy.h"

namespace game {
namespace {

// Builds the page's status as one JSON object from a new search on every call, keeping nothing
// between calls. The Steam executable found first feeds the search for the game, the libraries and
// the account. What cannot be known becomes null rather than false, so the page can tell the two
// apart.
util::Json text_of(const path& p) {
  return util::Json(util::decode_utf8_lossy(p.native()));
}

util::Json text_or_null(const std::optional<path>& p) {
  return p ? text_of(*p) : util::Json(nullptr);
}

// The same rule as plausible_steam_id in the game start; if they drift apart, the page and
// launch_game disagree about which ids can be compared.
bool is_steam_id(std::string_view s) {
  return s.size() >= 17 && s.size() <= 19 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

util::Json build_launcher_status(const std::optional<std::string>& expected_steam_id) {
  const auto steam = find_steam_folder();
  const auto game = find_game_folder(steam);
  const bool gc = game && gc_installed(*game);

  std::vector<path> searched;
  for (const auto& library : steam_library_folders(steam)) {
    auto c = candidate_game_folders(library);
    searched.insert(searched.end(), c.begin(), c.end());
  }
  util::Json install_issue(nullptr);
  if (!game) {
    // A candidate folder that exists although no game was found means an incomplete install; with
    // none there it is not found. The error_code form makes an unreadable path count as absent
    // instead of throwing.
    const bool incomplete = std::any_of(searched.begin(), searched.end(), [](const path& p) {
      std::error_code ec;
      return std::filesystem::is_directory(p, ec);
    });
    install_issue = incomplete ? "incomplete" : "not-found";
  }

  const auto account = steam ? active_steam_account(*steam) : std::nullopt;
  // Three states: null when the expected id is missing or malformed, false when no account is
  // active or it differs, true on a match.
  util::Json matches(nullptr);
  if (expected_steam_id && is_steam_id(*expected_steam_id))
    matches = account && *account == *expected_steam_id;

  util::Json paths = util::Json::array();
  for (const auto& p : searched) paths.push_back(text_of(p));

  util::Json status = util::Json::object();
  status["platform"] = "windows";
  status["appId"] = APP_ID;
  status["steamInstalled"] = steam.has_value();
  status["gameInstalled"] = game.has_value();
  status["gcInstalled"] = gc;
  status["activeSteamId"] = account ? util::Json(util::decode_utf8_lossy(*account)) : util::Json(nullptr);
  status["steamAccountMatches"] = matches;
  // The type test must stay before get, which throws on a null.
  status["canLaunch"] = steam.has_value() && game.has_value() && matches.is_boolean() && matches.get<bool>();
  status["steamPath"] = text_or_null(steam);
  status["gamePath"] = text_or_null(game);
  status["searchedPaths"] = std::move(paths);
  status["installIssue"] = std::move(install_issue);
  return status;
}

}  // namespace game
