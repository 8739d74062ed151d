// The log upload: the launcher's log bundle sent to the service, once on the
// player's request (`send_launcher_logs`) and in the background after a
// freeze capture (`request_log_upload`), whose single uploader works in
// cycles of up to 12 attempts 60 s apart.
//
// Threads: `request_log_upload` runs on any thread (the game monitor's) and
// never waits; the uploader task and the command run on runtime workers, and
// the uploader's pauses sleep on the blocking pool on `framework::clock()`.
// Owns `LOG_UPLOAD_PENDING` and `LOG_UPLOAD_RUNNING`, two atomic flags that
// keep at most one uploader at a time without a lock: no lock is taken here.
// Manual uploads share nothing and may run beside each other and the
// uploader. Nothing here logs a token or a header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "logs/upload_json.h"
#include "service_config/service_config.h"
#include "util/error.h"

namespace logs {

inline constexpr std::chrono::seconds LOG_UPLOAD_TIMEOUT{30};
inline constexpr uint32_t LOG_UPLOAD_ATTEMPTS = 12;
inline constexpr std::chrono::seconds LOG_UPLOAD_RETRY_DELAY{60};
inline constexpr std::string_view LOG_UPLOAD_PATH = "/v2/launcher/logs";
inline constexpr const char* LOGS_NOT_SENT = "The logs could not be sent. Try again later.";

// An automatic upload was asked for and no cycle has taken the request yet.
extern std::atomic<bool> LOG_UPLOAD_PENDING;
// An uploader task owns the uploader, from the request that started it until
// its exit step gives it up.
extern std::atomic<bool> LOG_UPLOAD_RUNNING;

// One attempt: one client (`timeout` in all, no redirects), one POST of the
// bundle with the launcher headers and the bearer token. Fails with
// session::SIGN_IN_AGAIN on 401 and session::GAME_BANNED on 403 (both with
// code `refused`), else with LOGS_NOT_SENT; logs only an unexpected status.
// The launcher always takes LOG_UPLOAD_TIMEOUT; tests pass a shorter one.
util::Result<Uploaded> upload_logs(const mavren::ServiceConfig& config, const std::string& token,
                                   const std::string& reason,
                                   std::chrono::milliseconds timeout = LOG_UPLOAD_TIMEOUT);

// Marks an automatic upload as pending and starts the uploader task unless
// one owns the uploader already (which then runs one more cycle). Two atomic
// swaps and at most one task start.
void request_log_upload(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                        std::string reason);

// The uploader task's body, started only by request_log_upload: cycles while
// requests are pending, each with a fresh game token from window "main" and
// `reason`; then gives the uploader up, or takes it back for a request that
// came meanwhile.
void run_log_upload_task(framework::AppHandle app, mavren::ServiceConfig config, std::string reason);

// The body of `send_launcher_logs`: INFO "player sent their logs", a game
// token through the calling window, one attempt with the reason "manual".
util::Result<Uploaded> send_launcher_logs(const framework::Window& window,
                                          const mavren::ServiceConfig& config);

}  // namespace logs
