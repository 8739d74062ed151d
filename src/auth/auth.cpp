#include "auth/auth.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "auth/status.h"
#include "platform/atomic_file.h"
#include "platform/shell.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/url.h"

namespace auth {
namespace {

// 32 bytes are 256 bits, which unpadded base64url writes as 43 characters, the shortest code
// verifier RFC 7636 allows.
constexpr size_t kSecretBytes = 32;
constexpr const char* kInvalid = "The authorization callback is invalid";
constexpr const char* kUnexpected = "The authorization callback contains unexpected data";
constexpr const char* kNoCode = "The authorization callback has no code";
constexpr const char* kNoState = "The authorization callback has no state";
constexpr const char* kNotWaiting = "No launcher sign-in is waiting for this callback";
constexpr const char* kMismatch = "The authorization callback does not match this launcher";
constexpr const char* kNoWindow = "Launcher window is unavailable";

constexpr const char* kSessionCookies[] = {"jwt_session", "jwt_websocket_session"};

void emit_status(const framework::AppHandle& app, std::string status,
                 std::optional<std::string> message = std::nullopt) {
  // A page that cannot be told has nothing to act on; the sign-in goes on.
  (void)app.emit_to("main", AUTH_STATUS_EVENT, to_json(AuthStatus{std::move(status), std::move(message)}));
}

std::string random_base64url() {
  const auto bytes = util::random_bytes(kSecretBytes);
  return util::base64url_encode_nopad(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Empty when the address does not parse.
std::string host_of(const std::string& base) {
  auto url = util::parse_url(base);
  return url ? url->hostname() : std::string();
}

}  // namespace

util::Result<SignInCallback> read_sign_in_callback(const std::string& text) {
  auto url = util::parse_url(text);
  if (!url || url->scheme != "mavren" || url->host != "auth" || url->pathname() != "/callback")
    return util::fail(util::ErrorCode::invalid, kInvalid);
  // The form reader decodes percent escapes and then UTF-8 with replacement,
  // so both values are well-formed text before their lengths are measured.
  std::optional<std::string> code, state;
  for (auto& [key, value] : util::parse_form_urlencoded(url->query.value_or(""))) {
    std::optional<std::string>* slot = key == "code" ? &code : key == "state" ? &state : nullptr;
    // Each key may come once and no others may come at all: "code=a&code=b" fails at the second
    // code, "code=a&x=1" at the x.
    if (!slot || *slot) return util::fail(util::ErrorCode::invalid, kUnexpected);
    *slot = std::move(value);
  }
  if (!code) return util::fail(util::ErrorCode::invalid, kNoCode);
  if (!state) return util::fail(util::ErrorCode::invalid, kNoState);
  // Lengths count decoded bytes, and both bounds are inclusive.
  auto fits = [](const std::string& v) {
    return v.size() >= CALLBACK_VALUE_MIN && v.size() <= CALLBACK_VALUE_MAX;
  };
  if (!fits(*code) || !fits(*state)) return util::fail(util::ErrorCode::invalid, kInvalid);
  return SignInCallback{std::move(*code), std::move(*state)};
}

// Differing bits are gathered over the full length, so the time taken does not tell where the
// first difference lies; only unequal lengths return early. For "ab" and "ad" the last bytes give
// 0x62 ^ 0x64 = 0x06, so diff ends nonzero.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(a[i] ^ b[i]);
    // Barriers keep the compiler from turning the loop into an early exit.
    asm volatile("" : "+r"(d));
    diff = static_cast<unsigned char>(diff | d);
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

// The challenge is the SHA-256 of the verifier's text, not of the random bytes behind it. The
// verifier itself stays out of the address and is sent only with the exchange.
std::string login_url(const mavren::ServiceConfig& config, const std::string& state,
                      const std::string& code_verifier) {
  const auto digest = util::sha256_bytes(code_verifier);
  const std::string challenge = util::base64url_encode_nopad(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // Both values are base64url, which form encoding leaves as it is.
  return config.site_url + "/login?launcher_state=" + state + "&code_challenge=" + challenge;
}

util::Result<util::Json> start_sign_in(const framework::AppHandle& app, AuthState& auth,
                                       const mavren::ServiceConfig& config) {
  PendingSignIn pending;
  pending.state = random_base64url();
  pending.code_verifier = random_base64url();
  const std::string url = login_url(config, pending.state, pending.code_verifier);
  {
    // Stored before the page opens, so that a quick callback finds it. A second start replaces the
    // first, whose callback then no longer matches. The lock is not held while the shell runs.
    std::lock_guard lock(auth.mutex);
    auth.pending = std::move(pending);
  }
  if (auto opened = platform::shell_open(url); !opened) {
    {
      std::lock_guard lock(auth.mutex);
      auth.pending.reset();
    }
    return util::fail(opened.error());
  }
  emit_status(app, "waiting");
  util::Json answer = util::Json::object();
  answer["opened"] = true;
  return answer;
}

void handle_auth_callback(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                          const std::vector<std::string>& urls) {
  std::shared_ptr<AuthState> state;
  try {
    state = app.state<AuthState>();
  } catch (const std::logic_error&) {
    // An application without the sign-in's state has no sign-in waiting.
  }
  for (const std::string& text : urls) {
    auto values = read_sign_in_callback(text);
    if (!values) {
      emit_status(app, "error", values.error().message);
      continue;
    }
    std::optional<PendingSignIn> pending;
    if (state) {
      std::lock_guard lock(state->mutex);
      // Taking the value out under the lock makes it single-use: of two well-formed callbacks in
      // one list, the second is told that nothing is waiting. A wrong state uses it up too, while
      // an address refused above leaves it in place.
      pending = std::exchange(state->pending, std::nullopt);
    }
    if (!pending) {
      emit_status(app, "error", kNotWaiting);
      continue;
    }
    if (!constant_time_equal(values->state, pending->state)) {
      emit_status(app, "error", kMismatch);
      continue;
    }
    // The task can outlive this call, so it owns copies of app and config and takes over the
    // strings.
    app.runtime().spawn([app, config, code = std::move(values->code), received = std::move(values->state),
                         verifier = std::move(pending->code_verifier)] {
      complete_sign_in(app, config, code, received, verifier);
    });
  }
}

void complete_sign_in(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                      const std::string& code, const std::string& state, const std::string& code_verifier) {
  emit_status(app, "exchanging");
  auto window = app.get_window("main");
  if (!window) {
    emit_status(app, "error", kNoWindow);
    return;
  }
  // This comes before the script runs; afterwards it could delete the cookies the exchange has
  // just set.
  clear_session_cookies(*window, config);
  if (auto handed = window->eval(build_exchange_script(config, code, state, code_verifier)); !handed) {
    emit_status(app, "error", handed.error().message);
    return;
  }
  // Sent once eval reports no error. How the exchange itself ended shows in where the script takes
  // the page, /app or /login.
  emit_status(app, "complete");
}

// The body is quoted twice: the object becomes JSON text, and that text a string literal, so
// {"code":"a"} appears as "{\"code\":\"a\"}". fetch does not reject on an HTTP error status, so
// the script throws on !r.ok to reach the catch.
std::string build_exchange_script(const mavren::ServiceConfig& config, const std::string& code,
                                  const std::string& state, const std::string& code_verifier) {
  util::Json body = util::Json::object();
  body["code"] = code;
  body["state"] = state;
  body["code_verifier"] = code_verifier;
  body["set_cookies"] = true;
  // Only JSON string literals reach the script text: nothing received can end
  // a literal or add a statement.
  return "fetch(" + util::json_quote(config.api_url + "/v2/users/launcher/exchange") +
         ",{method:'POST',credentials:'include',headers:{'Content-Type':'application/json'},body:" +
         util::json_quote(util::to_compact_json(body)) +
         "}).then(function(r){if(!r.ok)throw new Error(String(r.status));window.location.replace('/app');})"
         ".catch(function(){window.location.replace('/login');});";
}

void clear_session_cookies(const framework::Window& window, const mavren::ServiceConfig& config) {
  // Two hosts and two names make four deletions, each for path "/".
  for (const std::string& host : {host_of(config.site_url), host_of(config.api_url)}) {
    for (const char* name : kSessionCookies) {
      // A cookie that cannot be deleted leaves the others to try.
      (void)window.delete_cookie(framework::Cookie{name, "", host, "/"});
    }
  }
}

// The marker is written last, so a run without a window, or one stopped midway, leaves none and
// the next call clears again. The same holds when the folder or marker cannot be written.
void clear_legacy_cookies_once(const framework::AppHandle& app, const mavren::ServiceConfig& config) {
  auto dir = app.app_data_dir();
  if (!dir) return;
  const std::filesystem::path marker = std::filesystem::path(*dir) / "legacy-cookies-cleared";
  std::error_code ec;
  // Anything by that name counts, a folder or a dangling link too. A marker
  // that cannot be looked at (no permission) is taken as there. A missing
  // folder also reports an error code, with the type "not found".
  const auto type = std::filesystem::symlink_status(marker, ec).type();
  if (type != std::filesystem::file_type::not_found) return;
  auto window = app.get_window("main");
  if (!window) return;
  clear_session_cookies(*window, config);
  std::filesystem::create_directories(*dir, ec);
  (void)platform::write_file_atomic(marker, "1");
}

}  // namespace auth
