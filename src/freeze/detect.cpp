// The freeze step and the collector thread.
#include <fmt/format.h>

#include "freeze/collection.h"
#include "freeze/freeze.h"
#include "logs/logs.h"
#include "logs/upload.h"
#include "platform/thread.h"

namespace freeze {

using namespace std::chrono_literals;

namespace collection {

// The destructor marks this end as gone, which lets try_receive tell a sender that died from one
// still working. A sender that was moved from has a null slot and marks nothing, so moving it into
// the thread's body does not end the channel early.
LineSender::~LineSender() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  slot_->sender_gone = true;
}

bool LineSender::send(std::vector<std::string> lines) {
  if (!slot_) return false;
  std::lock_guard lock(slot_->mutex);
  // Checked under the same lock that ~LineReceiver takes, so the lines are either stored while a
  // receiver still exists or refused with false.
  if (slot_->receiver_gone) return false;
  slot_->lines = std::move(lines);
  return true;
}

LineReceiver::~LineReceiver() {
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex);
  slot_->receiver_gone = true;
}

LineReceiver::State LineReceiver::try_receive(std::vector<std::string>& lines) {
  std::lock_guard lock(slot_->mutex);
  // Lines are looked at before sender_gone, because the sender normally sends and is destroyed
  // straight after. Asking in the other order would report a finished capture as disconnected and
  // lose its lines.
  if (slot_->lines) {
    lines = std::move(*slot_->lines);
    slot_->lines.reset();
    return State::received;
  }
  return slot_->sender_gone ? State::disconnected : State::empty;
}

// Both ends share ownership of the slot, so either may be destroyed first and the other can still
// lock the mutex.
std::pair<LineSender, LineReceiver> make_line_channel() {
  auto slot = std::make_shared<LineSlot>();
  return {LineSender(slot), LineReceiver(slot)};
}

// The sender is taken by value and dies when this function is left. If collect throws, nothing was
// sent, and the next poll sees disconnected and answers with COLLECTOR_LOST.
void run_collector_thread(LineSender sender, uint32_t process_id, uint32_t main_thread_id,
                          std::chrono::nanoseconds hung_time, std::optional<std::filesystem::path> log_folder,
                          bool initial, const CollectFunction& collect) {
  (void)sender.send(collect(process_id, main_thread_id, hung_time, log_folder, initial));
}

}  // namespace collection

FreezeStepSystem system_freeze_step() {
  FreezeStepSystem s;
  s.windows = &platform::system_window_table();
  s.clock = framework::clock();
  s.collect = [](uint32_t pid, uint32_t tid, std::chrono::nanoseconds hung,
                 const std::optional<std::filesystem::path>& folder,
                 bool initial) { return collection::collect_game_freeze(pid, tid, hung, folder, initial); };
  s.log_folder = [] { return logs::log_folder(); };
  s.start_thread = [](std::string name, std::function<void(std::stop_token)> body) {
    return platform::start_thread(std::move(name), std::move(body));
  };
  return s;
}

std::optional<std::vector<std::string>> poll_game_freeze(FreezeWatch& watch, uint32_t process_id) {
  return poll_game_freeze(watch, process_id, system_freeze_step());
}

std::optional<std::vector<std::string>> poll_game_freeze(FreezeWatch& watch, uint32_t process_id,
                                                         const FreezeStepSystem& system) {
  const framework::Clock& clock = *system.clock;
  // While a capture is running, neither the window nor the hang state is looked at, so the report
  // is handed over even if the game recovered meanwhile.
  if (watch.collector) {
    std::vector<std::string> lines;
    switch (watch.collector->try_receive(lines)) {
      case collection::LineReceiver::State::received:
        watch.collector.reset();
        // The pause before a follow-up counts from the tick that picks up the result, not from the
        // start of the capture.
        watch.last_capture_done = clock.now();
        return lines;
      case collection::LineReceiver::State::disconnected:
        watch.collector.reset();
        watch.last_capture_done = clock.now();
        return std::vector<std::string>{std::string(COLLECTOR_LOST)};
      case collection::LineReceiver::State::empty:
        return std::nullopt;
    }
  }

  std::optional<platform::TopLevelWindow> window;
  for (const platform::TopLevelWindow& w : system.windows->windows_of_class(GAME_WINDOW_CLASS)) {
    if (w.process_id == process_id) {
      window = w;
      break;
    }
  }
  // A missing window counts as not hung. Everything belonging to one hang is reset, but starts is
  // kept, so its limit spans all hangs seen with this watch.
  if (!window || !system.windows->is_hung(window->id)) {
    watch.hang_started.reset();
    watch.captures = 0;
    watch.last_capture_done.reset();
    return std::nullopt;
  }

  const auto now = clock.now();
  if (!watch.hang_started) watch.hang_started = now;
  // A failed start raises starts but not captures, so it is tried again on a later tick until
  // three attempts are used. Two captures in a first hang leave one start for a later hang.
  if (watch.starts >= 3 || watch.captures >= 2) return std::nullopt;
  if (now - *watch.hang_started < 12s) return std::nullopt;
  // With a first result picked up at 20 s, the follow-up starts at 30 s at the earliest, provided
  // the window stayed hung.
  if (watch.captures != 0 && (!watch.last_capture_done || now - *watch.last_capture_done < 10s))
    return std::nullopt;

  const std::chrono::nanoseconds hung_time = now - *watch.hang_started;
  std::optional<std::filesystem::path> folder = system.log_folder ? system.log_folder() : std::nullopt;
  auto [sender, receiver] = collection::make_line_channel();
  const bool initial = watch.captures == 0;
  // Counted before the attempt so that a failing thread start uses up an attempt too.
  ++watch.starts;
  // std::function needs a copyable callable and LineSender can only be moved, hence the shared_ptr
  // around it.
  auto sender_holder = std::make_shared<collection::LineSender>(std::move(sender));
  auto thread = system.start_thread(std::string(COLLECTOR_THREAD),
                                    [sender_holder, process_id, main = window->thread_id, hung_time, folder,
                                     initial, collect = system.collect](std::stop_token) mutable {
                                      // The sender leaves with this body, sent or not (a throw drops it too).
                                      auto sender = std::move(sender_holder);
                                      collection::run_collector_thread(std::move(*sender), process_id, main,
                                                                       hung_time, folder, initial, collect);
                                    });
  if (!thread) {
    // watch.collector stays empty here, so the next tick does not wait for a thread that never
    // ran.
    return std::vector<std::string>{
        "game freeze collection could not start: " +
        (thread.error().detail.empty() ? thread.error().message : thread.error().detail)};
  }
  // Without detach the jthread destructor would request a stop and join, blocking the tick for the
  // whole capture. The closure holds its own copies of the folder and collect, so it needs nothing
  // from this call.
  thread->detach();
  watch.collector = std::move(receiver);
  ++watch.captures;
  return std::nullopt;
}

void run_freeze_tick(FreezeWatch& watch, uint32_t process_id, const FreezeStepSystem& system,
                     const std::function<void(std::string_view reason)>& request_upload) {
  // Any answer leads to one upload request, including the single line about a collector that was
  // lost or could not start.
  auto lines = poll_game_freeze(watch, process_id, system);
  if (!lines) return;
  for (const std::string& line : *lines) logs::warn(line);
  request_upload("crash");
}

void run_freeze_tick(const framework::AppHandle& app, const mavren::ServiceConfig& config, FreezeWatch& watch,
                     uint32_t process_id) {
  // Capturing app and config by reference works because the callback is called only during this
  // call.
  run_freeze_tick(watch, process_id, system_freeze_step(), [&app, &config](std::string_view reason) {
    logs::request_log_upload(app, config, std::string(reason));
  });
}

}  // namespace freeze
