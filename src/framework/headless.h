// The headless backend: no display. Windows are records, cookies a jar;
// message-box answers, tray clicks, page calls, navigations and downloads are
// driven by the test. The event loop is a queue run by the thread that calls
// App::run(); the driver's methods may be called from any other thread and
// wait (with a deadline) for the main thread where they need an answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.h"
#include "util/json.h"

namespace framework::headless {

struct CallResult {
  bool ok = false;
  util::Json value;  // the answer, or the rejection (a JSON string)
  bool answered = false;
};

struct DeliveredEvent {
  std::string event;
  util::Json payload;
  std::chrono::steady_clock::time_point at;  // real time of delivery
};

struct MessageBoxRecord {
  std::string owner;  // owner window label, empty for none
  std::string title;
  std::string text;
  uint32_t flags = 0;
};

struct WindowState {
  bool exists = false;
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool fullscreen = false;
  double zoom = 1.0;
  std::string title;
  std::string url;
  bool local = false;
  PhysicalSize inner;  // physical pixels
  double scale = 1.0;
  int drags = 0;
  std::vector<std::string> navigations;  // every navigation that went through
  std::vector<std::string> show_order;   // "show", "unminimize", "focus", ... as they happened
  std::vector<DeliveredEvent> events;
  std::string document_key;  // the current document's invoke key
  std::string page_script;   // the page API the current document got
};

class HeadlessBackend final : public Backend, public std::enable_shared_from_this<HeadlessBackend> {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // Backend
  util::Result<void> init(const BackendSetup& setup) override;
  void run() override;
  void quit() override;
  bool post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  std::string app_page_url(const std::string& page) const override;
  std::string local_scheme() const override { return kLocalScheme; }
  util::Result<std::shared_ptr<WindowBackend>> create_window(const WindowConfig& config,
                                                             const std::string& url,
                                                             WindowHooks hooks) override;
  util::Result<void> create_tray(const std::string& id, const std::string& tooltip, const Icon& icon,
                                 const std::vector<TrayMenuItem>& items, TrayHooks hooks) override;
  bool tray_shown() override;
  uint32_t message_box(WindowBackend* owner, const std::string& title, const std::string& text,
                       uint32_t flags) override;
  util::Result<void> show_toast(const ToastRequest& toast) override;

  // ---- the test's side ----
  // A page call from window `label`'s current page (its origin as the page is
  // now) or from an explicit origin. key: the invoke key to send (default: the right one).
  CallResult invoke(const std::string& label, const std::string& command, util::Json args,
                    std::optional<PageOrigin> origin = std::nullopt,
                    std::optional<std::string> key = std::nullopt,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A call whose "args" member is `args_text` as it stands (for texts no JSON
  // value can hold, such as a key given twice).
  CallResult invoke_args_text(const std::string& label, const std::string& command,
                              const std::string& args_text);
  CallResult invoke_bytes(const std::string& label, const std::string& command, std::string bytes,
                          std::optional<PageOrigin> origin = std::nullopt);
  // Sends a call without waiting; the answer lands in the returned slot.
  std::shared_ptr<std::optional<CallResult>> invoke_async(const std::string& label,
                                                          const std::string& command, util::Json args,
                                                          std::optional<PageOrigin> origin = std::nullopt);
  // The page subscribes to an event (through the bridge and its permission check).
  CallResult listen(const std::string& label, const std::string& event,
                    std::optional<PageOrigin> origin = std::nullopt);
  // Waits until window `label` received an event named `event` satisfying pred.
  std::optional<DeliveredEvent> wait_event(const std::string& label, const std::string& event,
                                           std::function<bool(const util::Json&)> pred = nullptr,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<DeliveredEvent> events(const std::string& label);

  WindowState window(const std::string& label);
  std::vector<std::string> window_labels();
  // The user or the system acts on a window.
  void request_close(const std::string& label);
  void resize(const std::string& label, PhysicalSize size);
  void set_scale(const std::string& label, double scale);
  void set_monitor(std::optional<Monitor> monitor);
  // A page-initiated navigation (a link click): goes through the navigation hooks.
  // Past the deadline the navigation is cancelled and answers false.
  // may_open_externally false: a frame's own load inside the page.
  bool page_navigates(const std::string& label, const std::string& url,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                      bool may_open_externally = true);
  // A download the page starts; answers the final path when it went through.
  std::optional<std::string> download(const std::string& label, const std::string& url,
                                      const std::string& suggested_name, bool succeed = true,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Message boxes: answers are used in order; with none queued a box answers `fallback`.
  void queue_message_box_answer(uint32_t answer);
  void set_message_box_fallback(uint32_t answer);
  std::vector<MessageBoxRecord> message_boxes();
  std::optional<MessageBoxRecord> wait_message_box(size_t count, std::chrono::milliseconds timeout);

  // Toasts shown; a set failure text makes every toast fail with it.
  std::vector<ToastRequest> toasts();
  void fail_toasts(std::optional<std::string> error);

  struct TrayState {
    bool exists = false;
    std::string id, tooltip;
    std::vector<TrayMenuItem> items;
    Icon icon;
  };
  TrayState tray();
  // Whether a tray host shows the tray (it does unless a test says otherwise).
  void set_tray_host(bool present);
  void click_tray_item(const std::string& id);
  void tray_icon_event(const TrayIconEvent& event);

  // Cookie jar (shared by all windows).
  void set_cookie(const Cookie& cookie);
  std::vector<Cookie> all_cookies();

  // Window operations that should fail (e.g. "minimize") answer this text.
  void fail_window_op(const std::string& op, std::optional<std::string> error);

  // Runs fn on the main thread and waits for it; false when the loop has
  // ended or the deadline passed (fn then never runs, so it must own what it touches).
  bool run_on_main_sync(std::function<void()> fn,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running() const;
  // The web views' data folder the framework handed to init().
  std::optional<std::string> data_dir() const;
  // The invoke key of the window's current document (what its page API carries).
  std::string document_key(const std::string& label);

 private:
  friend class HeadlessWindow;
  struct Win;
  std::shared_ptr<Win> find(const std::string& label);
  std::shared_ptr<std::optional<CallResult>> send_page_message(const std::string& label, std::string text,
                                                               std::optional<PageOrigin> origin);
  // A new top document at `url`, with a page API and key of its own.
  void commit(Win& win, const std::string& url, bool local);
  std::string document_key_of(Win& win);
  CallResult wait_call(const std::shared_ptr<std::optional<CallResult>>& slot,
                       std::chrono::milliseconds timeout);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool ended_ = false;
  std::thread::id main_thread_;
  bool running_ = false;
  const std::map<std::string, std::string>* assets_ = nullptr;
  std::optional<std::string> data_dir_;

  std::map<std::string, std::shared_ptr<Win>> windows_;
  std::optional<Monitor> monitor_;
  std::deque<uint32_t> answers_;
  uint32_t fallback_answer_ = 0;
  std::vector<MessageBoxRecord> boxes_;
  std::vector<ToastRequest> toasts_;
  std::optional<std::string> toast_error_;
  TrayState tray_;
  bool tray_host_ = true;
  TrayHooks tray_hooks_;
  std::vector<Cookie> cookies_;
  std::map<std::string, std::string> failing_ops_;
};

std::shared_ptr<HeadlessBackend> make_headless_backend();

}  // namespace framework::headless
