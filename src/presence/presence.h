// Discord rich presence. The page describes what the player is doing with
// set_presence; the request is cleaned and kept in PRESENCE_REQUEST (memory
// only). The presence thread, started once by start_presence_thread and alive
// for the whole process, owns the connection to Discord: while
// PRESENCE_ENABLED is set it connects, sends the activity (the stored request
// or the default one), sends it again when the request or the game state
// changes and every 60 s, clears it and disconnects when presence is switched
// off, and retries 30 s after a failed or broken connection. Every timer runs
// on framework::clock() (the thread keeps the clock installed when it
// starts). The thread sleeps until its next due time: switching presence and
// storing a request wake it (PRESENCE_WAKE); only while connected does it
// look at the game state once a second, as the game watcher does not wake
// it. Nothing here logs or reports: presence either works or stays silent.
//
// Threads and locks: set_presence_request runs on the main thread; everything
// else on the presence thread. PRESENCE_REQUEST's mutex is held only to
// compare and replace or to copy the request, never while the game state
// (CURRENT_GAME's lock) is read. PRESENCE_GENERATION is incremented under that
// mutex and read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "service_config/service_config.h"

namespace mavren {

// The argument of set_presence as the page sends it.
struct PresenceRequest {
  std::string details;
  std::optional<std::string> state;
  std::optional<uint8_t> partySize;
  std::optional<uint8_t> partyMax;
  std::optional<int64_t> since;  // Unix seconds
};

struct PresenceParty {
  uint8_t size = 0;
  uint8_t max = 0;
  bool operator==(const PresenceParty&) const = default;
};

// A cleaned request: details and state of 2 to 64 scalar values without
// control characters or surrounding white space, 1 <= size <= max <= 10, and a
// since that was within the accepted window when it arrived.
struct StoredPresence {
  std::string details;
  std::optional<std::string> state;
  std::optional<PresenceParty> party;
  std::optional<int64_t> since;
  bool operator==(const StoredPresence&) const = default;
};

struct PresenceRequestSlot {
  std::mutex mutex;
  std::optional<StoredPresence> request;  // none at start
};

// The presence switch (the discordPresence setting): an atomic flag whose
// stores wake the presence thread.
class PresenceSwitch {
 public:
  bool load() const { return on_.load(); }
  void store(bool on);
  PresenceSwitch& operator=(bool on) {
    store(on);
    return *this;
  }
  operator bool() const { return load(); }

 private:
  std::atomic<bool> on_{false};
};
extern PresenceSwitch PRESENCE_ENABLED;
// Notified when PRESENCE_ENABLED is stored or the request changes. Never
// destroyed: the detached presence thread sleeps in it while the process exits.
extern framework::Wakeup& PRESENCE_WAKE;
extern PresenceRequestSlot PRESENCE_REQUEST;
// Bumped, under PRESENCE_REQUEST's lock, each time the stored request changes.
extern std::atomic<uint64_t> PRESENCE_GENERATION;

// Drops control characters (U+0000-U+001F, U+007F-U+009F), keeps at most 64
// scalar values, then trims Unicode white space; none when fewer than 2
// remain. Ill-formed UTF-8 counts as U+FFFD.
std::optional<std::string> clean_presence_text(std::string_view text);

// The body of the set_presence command: cleans the request and stores it when
// it differs from the stored one. Never fails.
void set_presence_request(std::optional<PresenceRequest> request);

// The activity object sent to Discord for `content`; `start_time` is used
// when the content has no since.
nlohmann::ordered_json build_presence_activity(const StoredPresence& content, int64_t start_time,
                                               std::string_view site_url);

// Stores `enabled` in PRESENCE_ENABLED, takes the presence start time and
// starts the detached presence thread (whatever `enabled` is). Call once. The
// process aborts when the thread cannot be created.
void start_presence_thread(const ServiceConfig& config, bool enabled);

// The presence thread's body; returns only when `stop` is requested.
void run_presence_loop(const ServiceConfig& config, int64_t start_time, std::stop_token stop);

// One connection to Discord, from the handshake to the disconnect. Returns
// when the connection fails or breaks, when presence is switched off, or on
// `stop`.
void run_presence_client(const ServiceConfig& config, int64_t start_time, std::stop_token stop = {});

class CommandRegistry;
// Registers set_presence.
void register_presence_commands(CommandRegistry& registry);

}  // namespace mavren
