// The service's answers: the game token, the match server, the log upload's
// `Uploaded`, and the session file the token is written into, read back as
// the game reads it. Properties: each answer that reads writes back to one
// that reads the same; a session file holds exactly the answer's token and
// Steam id on their own lines, and nothing else a reader could take for a key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "game/discovery.h"
#include "logs/upload_json.h"
#include "session/session.h"
#include "util/json.h"

namespace {

void check_session_file(const session::GameSession& s) {
  static const mavren::ServiceConfig config = [] {
    mavren::ServiceConfig c;
    c.api_url = "https://api.mavren.example";
    return c;
  }();
  const auto text = session::session_file_text(config, s);
  if (!text) return;
  std::vector<std::vector<std::string>> lines;
  for (size_t start = 0; start < text->size();) {
    const size_t lf = text->find('\n', start);
    if (lf == std::string::npos) __builtin_trap();  // the file ends with a line feed
    lines.push_back(game::parse_vdf_line(std::string_view(*text).substr(start, lf - start)));
    start = lf + 1;
  }
  const std::vector<std::vector<std::string>> want = {
      {"mavren_session"},      {}, {"api_url", config.api_url}, {"auth_value", "Bearer " + s.token},
      {"steam_id", s.steam64}, {}};
  if (lines != want) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = session::read_game_session(text)) {
    const util::Json written = {{"token", s->token}, {"expires_in", s->expires_in}, {"steam64", s->steam64}};
    auto again = session::read_game_session(util::to_compact_json(written));
    if (!again || !(*again == *s)) __builtin_trap();
    check_session_file(*s);
  }
  if (auto address = session::read_match_server(text)) {
    auto again = session::read_match_server(util::to_compact_json(util::Json{{"address", *address}}));
    if (!again || *again != *address) __builtin_trap();
  }
  (void)session::is_valid_match_id(text);
  if (auto uploaded = logs::read_uploaded(text)) {
    const std::string written = logs::write_uploaded(*uploaded);
    auto again = logs::read_uploaded(written);
    if (!again || again->id != uploaded->id || logs::write_uploaded(*again) != written) __builtin_trap();
    // The page's form reads as JSON, and the text is the same value.
    const util::Json page = logs::uploaded_json(*uploaded);
    auto value = util::parse_json_strict(uploaded->id);
    if (!value || page.at("id") != *value) __builtin_trap();
  }
  return 0;
}
