/*
 * Turns page requests and the game state into Discord activities, over one connection at a time. A
 * request is cleaned, stored under the slot's mutex and counted in PRESENCE_GENERATION; the
 * presence thread compares that counter, the switch and the game state with what it last sent to
 * decide when to send again. run_presence_loop works between connections, waiting for the switch
 * and pausing after each attempt, while run_client works within one.
 */
#include "presence/presence.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "framework/clock.h"
#include "game/game.h"
#include "logs/panic.h"
#include "platform/process_id.h"
#include "platform/thread.h"
#include "presence/discord_ipc.h"
#include "util/utf8.h"

namespace mavren {

PresenceSwitch PRESENCE_ENABLED;
framework::Wakeup& PRESENCE_WAKE = *new framework::Wakeup();
PresenceRequestSlot PRESENCE_REQUEST;
std::atomic<uint64_t> PRESENCE_GENERATION{0};

namespace {

using json = nlohmann::ordered_json;

constexpr size_t kMaxTextScalars = 64;
constexpr size_t kMinTextScalars = 2;
constexpr int64_t kSinceMaxPastSeconds = 21600;
constexpr int64_t kSinceMaxFutureSeconds = 60;
constexpr uint8_t kMaxParty = 10;
// How often a connected thread looks at the game state.
constexpr auto kGamePoll = std::chrono::seconds(1);
constexpr auto kResend = std::chrono::seconds(60);
constexpr auto kReconnectPause = std::chrono::seconds(30);
using Woke = framework::Wakeup::Woke;

bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// The presence thread keeps its own reference to the runtime clock: being
// detached, it can still be asleep while the exiting process destroys the
// global clock slot.
using ClockRef = std::shared_ptr<framework::Clock>;

// Whole seconds: the 60 s and 30 s rules count whole seconds.
bool whole_seconds_passed(const ClockRef& clock, framework::Clock::time_point since, std::chrono::seconds d) {
  return std::chrono::floor<std::chrono::seconds>(clock->now() - since) >= d;
}

// Stands in when no request is stored. Its text depends on the game state, which is one reason
// wait_for_change ends when that state changes.
StoredPresence default_presence(bool game_confirmed) {
  StoredPresence p;
  if (game_confirmed) {
    p.details = "Playing CS:GO";
  } else {
    p.details = "In the launcher";
    p.state = "Closed beta";
  }
  return p;
}

// Only unusable details reject the whole request, and the caller then stores none. A bad party,
// state or since is left out and the rest is kept.
std::optional<StoredPresence> clean_request(const PresenceRequest& request) {
  const int64_t now = framework::clock()->unix_seconds();
  StoredPresence out;
  // Both numbers are needed: 2 of 5 passes, while 0 of 5, 6 of 5 and 3 of 12 are dropped.
  if (request.partySize && request.partyMax && *request.partySize >= 1 &&
      *request.partySize <= *request.partyMax && *request.partyMax <= kMaxParty)
    out.party = PresenceParty{*request.partySize, *request.partyMax};
  auto details = clean_presence_text(request.details);
  if (!details) return std::nullopt;
  out.details = std::move(*details);
  if (request.state) out.state = clean_presence_text(*request.state);
  // now is at most about 2^33, so neither bound can overflow.
  if (request.since && *request.since >= now - kSinceMaxPastSeconds &&
      *request.since <= now + kSinceMaxFutureSeconds)
    out.since = request.since;
  return out;
}

// Waits after a send until something calls for the next cycle; false on stop.
bool wait_for_change(const ClockRef& clock, uint64_t generation, bool confirmed, std::stop_token stop) {
  const auto sent = clock->now();
  for (;;) {
    // The epoch is taken before the conditions are checked, so a notification arriving between the
    // checks and the sleep is not missed. Keep this order.
    const uint64_t seen = PRESENCE_WAKE.epoch();
    // Returns true although presence is off: the caller's next pass sees the switch itself and
    // leaves its loop to clear the activity.
    if (!PRESENCE_ENABLED.load()) return true;
    // The caller read this generation before copying the request, so one stored during the send is
    // noticed on the first pass, without sleeping.
    if (PRESENCE_GENERATION.load() != generation) return true;
    if (game::is_game_confirmed() != confirmed) return true;
    if (whole_seconds_passed(clock, sent, kResend)) return true;
    // The earlier of the resend time and the next game check. At 59.5 s after the send the sleep
    // ends at 60 s, not at 60.5 s.
    const auto due = std::min(sent + kResend, clock->now() + kGamePoll);
    if (PRESENCE_WAKE.sleep_until(*clock, due, seen, stop) == Woke::stopped) return false;
  }
}

}  // namespace

std::optional<std::string> clean_presence_text(std::string_view text) {
  std::u32string kept;
  // Dropped control characters use up none of the 64, but leading spaces do, because trimming
  // follows the cut: 10 spaces and then 64 letters leave 54 letters.
  for (size_t pos = 0; pos < text.size() && kept.size() < kMaxTextScalars;) {
    const char32_t cp = util::next_code_point(text, pos);
    if (!is_control(cp)) kept.push_back(cp);
  }
  std::string trimmed = util::trim_unicode_white_space(util::encode_utf8(kept));
  // Counted in scalar values, not bytes: a lone three-byte character is one, and so too short.
  if (util::utf8_length(trimmed) < kMinTextScalars) return std::nullopt;
  return trimmed;
}

void PresenceSwitch::store(bool on) {
  // Set before the notification, so that the woken thread reads the new value.
  on_.store(on);
  PRESENCE_WAKE.notify();
}

void set_presence_request(std::optional<PresenceRequest> request) {
  std::optional<StoredPresence> next;
  // Cleaning happens before the lock is taken, which leaves only the comparison and the
  // replacement under it.
  if (request) next = clean_request(*request);
  {
    std::lock_guard lock(PRESENCE_REQUEST.mutex);
    // A repeated request ends here without a new generation or a wake-up, so a page that sends the
    // same content again causes no extra send.
    if (PRESENCE_REQUEST.request == next) return;
    PRESENCE_REQUEST.request = std::move(next);
    // Raised while the mutex is still held: a reader that sees the new number and then takes the
    // mutex finds the new request.
    PRESENCE_GENERATION.fetch_add(1);
  }
  PRESENCE_WAKE.notify();
}

json build_presence_activity(const StoredPresence& content, int64_t start_time, std::string_view site_url) {
  json activity;
  activity["name"] = "MAVREN";
  activity["details"] = content.details;
  if (content.state) activity["state"] = *content.state;
  activity["timestamps"] = json{{"start", content.since.value_or(start_time)}};
  if (content.party)
    activity["party"] = json{{"size", json::array({content.party->size, content.party->max})}};
  activity["assets"] = json{{"large_image", "logo"}, {"large_text", "MAVREN"}};
  activity["buttons"] = json::array({json{{"label", "Visit MAVREN"}, {"url", std::string(site_url)}}});
  return activity;
}

namespace {

void run_client(const ServiceConfig& config, int64_t start_time, const ClockRef& clock,
                std::stop_token stop) {
  auto client = DiscordIpcClient::connect(config.discord_app_id);
  if (!client) return;
  const uint32_t pid = platform::current_process_id();
  for (;;) {
    // The generation is read before the request is copied, so a request
    // stored in between causes one extra send rather than a missed one.
    const uint64_t generation = PRESENCE_GENERATION.load();
    // This one reading picks the default text and is also the value wait_for_change compares
    // against, so a later change is noticed.
    const bool confirmed = game::is_game_confirmed();
    std::optional<StoredPresence> stored;
    {
      std::lock_guard lock(PRESENCE_REQUEST.mutex);
      stored = PRESENCE_REQUEST.request;
    }
    const StoredPresence content = stored ? std::move(*stored) : default_presence(confirmed);
    // Checked after connecting, which can take seconds, so a switch turned off in the meantime
    // publishes nothing more.
    if (!PRESENCE_ENABLED.load()) break;
    // A failed send leaves the same way as a stop or a switch-off: clearing and closing are still
    // tried, and their results are ignored.
    if (!client->set_activity(build_presence_activity(content, start_time, config.site_url), pid)) break;
    if (!wait_for_change(clock, generation, confirmed, stop)) break;
  }
  (void)client->clear_activity(pid);
  client->close();
}

}  // namespace

void run_presence_client(const ServiceConfig& config, int64_t start_time, std::stop_token stop) {
  run_client(config, start_time, framework::clock(), std::move(stop));
}

void run_presence_loop(const ServiceConfig& config, int64_t start_time, std::stop_token stop) {
  const ClockRef clock = framework::clock();
  while (!stop.stop_requested()) {
    const uint64_t seen = PRESENCE_WAKE.epoch();
    // While presence is off there is no due time, so the thread waits for a notification or a
    // stop. The loop condition handles the stop, which is why the result is ignored.
    if (!PRESENCE_ENABLED.load()) {
      (void)PRESENCE_WAKE.sleep_until(*clock, framework::Clock::never(), seen, stop);
      continue;
    }
    try {
      run_client(config, start_time, clock, stop);
    } catch (...) {
      // Counts as a failed connection; the client's socket closed itself.
    }
    // The pause ends early only when presence is switched off.
    const auto ended = clock->now();
    for (;;) {
      const uint64_t pause_seen = PRESENCE_WAKE.epoch();
      // Switching off skips the rest of the pause, so switching on again later connects at once. A
      // new request also wakes the thread, but it goes back to sleep for the remaining time.
      if (!PRESENCE_ENABLED.load() || whole_seconds_passed(clock, ended, kReconnectPause)) break;
      if (PRESENCE_WAKE.sleep_until(*clock, ended + kReconnectPause, pause_seen, stop) == Woke::stopped)
        return;
    }
  }
}

void start_presence_thread(const ServiceConfig& config, bool enabled) {
  PRESENCE_ENABLED.store(enabled);
  // Taken once, so the start time shown for content without a since stays the same across
  // reconnects.
  const int64_t start_time = framework::clock()->unix_seconds();
  // The configuration and start time are captured by value, because the detached thread outlives
  // this call.
  auto thread = platform::start_thread("mv-presence", [config, start_time](std::stop_token stop) {
    run_presence_loop(config, start_time, stop);
  });
  // Failing to start the presence thread is fatal at start-up.
  if (!thread) logs::fatal(thread.error().log_text());
  thread->detach();
}

}  // namespace mavren
