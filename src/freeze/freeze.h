// Freeze detection: the game monitor's freeze step. On each 1 s tick the
// monitor calls poll_game_freeze with its FreezeWatch; once the game's window
// ("Valve001") has been hung for 12 s the step starts one capture on the
// detached thread "game-freeze-collector" and, on a later tick, hands back
// the capture's report lines (or one line saying the collector could not
// start or was lost). A follow-up capture comes 10 s after the first one's
// result; at most 2 per hang and 3 start attempts per game run.
//
// Threads: the FreezeWatch is the monitor thread's alone (no lock); the step
// never waits: the collector talks back through a one-message channel only.
// The Linux build's window table never reports a hung window (window_table.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "platform/window_table.h"
#include "service_config/service_config.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace freeze {

inline constexpr std::string_view GAME_WINDOW_CLASS = "Valve001";
inline constexpr std::string_view COLLECTOR_THREAD = "game-freeze-collector";
inline constexpr std::string_view COLLECTOR_LOST = "game freeze collection worker stopped unexpectedly";

namespace collection {

// A channel for one list of lines from one sender to one receiver.
struct LineSlot {
  std::mutex mutex;
  std::optional<std::vector<std::string>> lines;
  bool sender_gone = false;
  bool receiver_gone = false;
};

class LineSender {
 public:
  explicit LineSender(std::shared_ptr<LineSlot> slot) : slot_(std::move(slot)) {}
  LineSender(LineSender&&) = default;
  LineSender& operator=(LineSender&&) = delete;
  ~LineSender();
  // False when the receiver is gone (the lines are dropped).
  bool send(std::vector<std::string> lines);

 private:
  std::shared_ptr<LineSlot> slot_;
};

class LineReceiver {
 public:
  enum class State { empty, received, disconnected };
  explicit LineReceiver(std::shared_ptr<LineSlot> slot) : slot_(std::move(slot)) {}
  LineReceiver(LineReceiver&&) = default;
  LineReceiver& operator=(LineReceiver&&) = default;
  ~LineReceiver();
  // Without waiting: the lines, nothing yet, or a sender gone without sending.
  State try_receive(std::vector<std::string>& lines);

 private:
  std::shared_ptr<LineSlot> slot_;
};

std::pair<LineSender, LineReceiver> make_line_channel();

using CollectFunction = std::function<std::vector<std::string>(
    uint32_t process_id, uint32_t main_thread_id, std::chrono::nanoseconds hung_time,
    const std::optional<std::filesystem::path>& log_folder, bool initial)>;

// The body of thread "game-freeze-collector": runs the capture and sends its
// lines; lines nobody waits for any more are dropped silently.
void run_collector_thread(LineSender sender, uint32_t process_id, uint32_t main_thread_id,
                          std::chrono::nanoseconds hung_time, std::optional<std::filesystem::path> log_folder,
                          bool initial, const CollectFunction& collect);

}  // namespace collection

struct FreezeWatch {
  std::optional<collection::LineReceiver> collector;
  std::optional<framework::Clock::time_point> hang_started;
  uint32_t captures = 0;
  uint32_t starts = 0;
  std::optional<framework::Clock::time_point> last_capture_done;
};

// What the step uses of the system; tests replace parts.
struct FreezeStepSystem {
  const platform::WindowTable* windows = nullptr;
  std::shared_ptr<framework::Clock> clock;
  collection::CollectFunction collect;
  std::function<std::optional<std::filesystem::path>()> log_folder;
  std::function<util::Result<std::jthread>(std::string name, std::function<void(std::stop_token)> body)>
      start_thread;
};
// The real system: the desktop's window table, the process's clock, the real
// capture, logs::log_folder and platform::start_thread.
FreezeStepSystem system_freeze_step();

// The freeze step: none, or the lines to log.
std::optional<std::vector<std::string>> poll_game_freeze(FreezeWatch& watch, uint32_t process_id);
std::optional<std::vector<std::string>> poll_game_freeze(FreezeWatch& watch, uint32_t process_id,
                                                         const FreezeStepSystem& system);

// The monitor's freeze tick: the step, then each answered line at WARN and
// one log upload with reason "crash" per answer. `request_upload` stands for
// logs::request_log_upload (tests count the requests).
void run_freeze_tick(const framework::AppHandle& app, const mavren::ServiceConfig& config, FreezeWatch& watch,
                     uint32_t process_id);
void run_freeze_tick(FreezeWatch& watch, uint32_t process_id, const FreezeStepSystem& system,
                     const std::function<void(std::string_view reason)>& request_upload);

}  // namespace freeze
