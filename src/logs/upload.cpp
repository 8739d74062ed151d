// The log upload: one attempt, the single-flight uploader and the command.
#include "logs/upload.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "auth/auth.h"
#include "framework/clock.h"
#include "identity/identity.h"
#include "logs/logs.h"
#include "net/http.h"
#include "session/session.h"
#include "util/log_sink.h"

namespace logs {

std::atomic<bool> LOG_UPLOAD_PENDING{false};
std::atomic<bool> LOG_UPLOAD_RUNNING{false};

namespace {

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// The pause sleeps on the blocking pool; however it ends, the next attempt follows.
void pause_between_attempts(const framework::AppHandle& app) {
  try {
    app.runtime().spawn_blocking([] { framework::clock()->sleep_for(LOG_UPLOAD_RETRY_DELAY); }).get();
  } catch (...) {
    warn("the pause before the next log upload failed: " + util::current_exception_text());
  }
}

// One cycle: a fresh token through window "main", then up to 12 attempts.
// Every way out of it leads back to the pending test.
void run_cycle(const framework::AppHandle& app, const mavren::ServiceConfig& config,
               const std::string& reason) {
  std::string token;
  {
    auto window = app.get_window("main");
    if (!window) return;
    auto game = session::request_game_token(*window, config);
    if (!game) return;
    token = std::move(game->token);
  }
  for (uint32_t attempt = 1; attempt <= LOG_UPLOAD_ATTEMPTS; ++attempt) {
    auto uploaded = upload_logs(config, token, reason);
    // Stored, or refused for good (401, 403): no further attempt helps.
    if (uploaded || uploaded.error().code == util::ErrorCode::refused) return;
    warn(uploaded.error().message);
    pause_between_attempts(app);
  }
}

}  // namespace

util::Result<Uploaded> upload_logs(const mavren::ServiceConfig& config, const std::string& token,
                                   const std::string& reason, std::chrono::milliseconds timeout) {
  net::ClientOptions options = auth::service_client_options(config, timeout);
  // 401, 403 and the unexpected statuses are decided at their headers.
  options.read_body_if = is_success;
  // As the other service answers: a huge body cannot hold the upload.
  options.max_body = session::ANSWER_BODY_LIMIT;
  auto client = net::Client::build(std::move(options));
  if (!client) return util::fail(util::ErrorCode::failed, LOGS_NOT_SENT, client.error().log_text());

  net::Request request =
      auth::authorized_request("POST", config.api_url + std::string(LOG_UPLOAD_PATH), token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = write_log_upload_request(
      LogUploadRequest{std::string(mavren::LAUNCHER_VERSION), reason, build_log_bundle()});

  auto answer = client->send(request);
  // No answer, the time-out and a 2xx body that did not arrive whole included.
  // Only 401 and 403 may answer `refused`: the uploader ends its cycle on it.
  if (!answer) return util::fail(util::ErrorCode::failed, LOGS_NOT_SENT, answer.error().log_text());
  const long status = answer->status;
  if (status == 401) return util::fail(util::ErrorCode::refused, session::SIGN_IN_AGAIN);
  // Every 403 is the ban, whatever its body says.
  if (status == 403) return util::fail(util::ErrorCode::refused, session::GAME_BANNED);
  if (is_success(status)) {
    auto uploaded = read_uploaded(answer->body);
    if (!uploaded)
      return util::fail(util::ErrorCode::invalid, LOGS_NOT_SENT, "the answer is not an Uploaded");
    return std::move(*uploaded);
  }
  warn(fmt::format("log upload answered {}", net::status_text(status)));
  return util::fail(util::ErrorCode::failed, LOGS_NOT_SENT, net::status_text(status));
}

void request_log_upload(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                        std::string reason) {
  LOG_UPLOAD_PENDING.exchange(true);
  // The owner will see the pending flag; this request's reason is not used.
  if (LOG_UPLOAD_RUNNING.exchange(true)) return;
  try {
    app.runtime().spawn([app, config, reason = std::move(reason)]() mutable {
      run_log_upload_task(std::move(app), std::move(config), std::move(reason));
    });
  } catch (...) {
    // No task took the uploader: the next request may start one.
    LOG_UPLOAD_RUNNING.exchange(false);
    warn("the log upload could not be started: " + util::current_exception_text());
  }
}

void run_log_upload_task(framework::AppHandle app, mavren::ServiceConfig config, std::string reason) {
  for (;;) {
    while (LOG_UPLOAD_PENDING.exchange(false)) {
      try {
        run_cycle(app, config, reason);
      } catch (...) {
        // Out of memory or a failed thread start: the flags must still be given back.
        warn("a log upload cycle failed: " + util::current_exception_text());
      }
    }
    // Give the uploader up, then serve a request that came in the meantime,
    // unless a newer task already took it.
    LOG_UPLOAD_RUNNING.exchange(false);
    if (!LOG_UPLOAD_PENDING.load()) return;
    if (LOG_UPLOAD_RUNNING.exchange(true)) return;
  }
}

util::Result<Uploaded> send_launcher_logs(const framework::Window& window,
                                          const mavren::ServiceConfig& config) {
  info("player sent their logs");
  const session::GameSession game = MAVREN_TRY(session::request_game_token(window, config));
  return upload_logs(config, game.token, "manual");
}

}  // namespace logs
