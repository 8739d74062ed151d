/*
 * Gives tests a D-Bus session bus of their own and a tray watcher on it. PrivateSessionBus starts
 * dbus-daemon and polls a file for the address it prints. FakeTrayHost then connects to such an
 * address from its own thread, where a GLib main loop answers registrations until the destructor
 * quits it. The two threads meet in State, whose mutex guards the results and whose condition
 * variable wakes the waiting test.
 */
#include "support/fake_tray_host.h"

#include <gio/gio.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {

using std::chrono::milliseconds;

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// GDBus checks incoming calls against this description before on_method sees them, which is why
// the argument can be unpacked there unchecked. serve() registers the first interface listed, so
// this one must stay first.
constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

}  // namespace

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto address_file = folder / "bus-address";
  const auto log_file = folder / "bus.log";
  // Built before the fork: the child of a threaded process may not allocate.
  const std::string listen = "--address=unix:dir=" + folder.string();
  const std::string out = address_file.string(), err = log_file.string();
  // --nofork keeps the daemon in the forked child itself, so ending that child ends the bus.
  // --print-address=1 writes the address to standard output, which is read back below from the
  // address file.
  fork_server(out.c_str(), err.c_str(), [&] {
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str(),
             static_cast<char*>(nullptr));
  });
  // Generous: a loaded two-core machine may take seconds to start a daemon.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(address_file);
    std::string line;
    // getline also succeeds on a last line without a newline, but then sets end-of-file and good()
    // is false. A half-written address is therefore not taken, and the next round reads the file
    // again.
    if (std::getline(in, line) && !line.empty() && in.good()) {
      address_ = line;
      return;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  // A constructor that throws never reaches its own destructor, so the daemon is ended here first.
  kill_server();
  throw std::runtime_error("dbus-daemon named no address");
}

// Shared by the test's thread and the bus thread. The mutex guards the items, counters and flags;
// context and loop are set before the thread starts and released after it is joined.
struct FakeTrayHost::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> items;
  int refuse = 0;  // registrations still to refuse
  int calls = 0;   // registrations asked for, refused or not
  bool owned = false;
  bool failed = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

namespace {

// Runs on the bus thread. With refuse at 2, the first two item registrations count as calls but
// get an error, and the third is stored. Registering a host only gets the empty reply.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<FakeTrayHost::State*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    std::lock_guard lock(state->mutex);
    ++state->calls;
    // Notified before the item is added, yet no waiter misses it: the mutex is held until the end
    // of this block, and a waiter needs it to look again.
    state->changed.notify_all();
    if (state->refuse > 0) {
      --state->refuse;
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the watcher is not ready");
      return;
    }
    // The sender's bus name goes in front of what it passed, so ":1.5" registering
    // "/StatusNotifierItem" is listed as ":1.5/StatusNotifierItem".
    state->items.push_back(std::string(sender ? sender : "") + std::string(service ? service : ""));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer data) {
  auto* state = static_cast<FakeTrayHost::State*>(data);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains of the declared properties is the item list; with no items it is an empty array.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(state->mutex);
  for (const auto& item : state->items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

void serve(FakeTrayHost::State* state, std::string address) {
  // GDBus delivers method calls and name callbacks to the context that is the thread's default
  // when they are set up. Without this they would go to the global context, which this loop does
  // not run.
  g_main_context_push_thread_default(state->context);
  auto fail = [&] {
    std::lock_guard lock(state->mutex);
    state->failed = true;
    state->changed.notify_all();
  };
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  guint object = 0;
  guint name = 0;
  if (bus && node) {
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    // The object is registered before the name is asked for, so a client that sees the name finds
    // the object already there.
    object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                               state, nullptr, nullptr);
    // The request finishes inside the loop: the first callback reports success, the second that
    // the name was refused or later lost. Either one wakes the constructor.
    name = g_bus_own_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* s = static_cast<FakeTrayHost::State*>(data);
          std::lock_guard lock(s->mutex);
          s->owned = true;
          s->changed.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* s = static_cast<FakeTrayHost::State*>(data);
          std::lock_guard lock(s->mutex);
          s->failed = true;
          s->changed.notify_all();
        },
        state, nullptr);
  }
  // Without a connection, description or object the loop is never entered; the thread reports
  // failure and goes straight to the cleanup.
  if (!bus || !node || object == 0)
    fail();
  else
    g_main_loop_run(state->loop);
  // An id of zero means that step was never reached or did not succeed, so the cleanup fits every
  // way of getting here.
  if (name) g_bus_unown_name(name);
  if (object) g_dbus_connection_unregister_object(bus, object);
  if (node) g_dbus_node_info_unref(node);
  if (bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

FakeTrayHost::FakeTrayHost(const std::string& address, int refused) : state_(std::make_unique<State>()) {
  state_->refuse = refused;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  thread_ = std::thread(serve, state_.get(), address);
  std::unique_lock lock(state_->mutex);
  // Returns only once the name is owned, so a test can register an item right after construction.
  const bool done = state_->changed.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return state_->owned || state_->failed; });
  if (!done || state_->failed) {
    // The bus thread takes this mutex in its callbacks, so joining while holding it could
    // deadlock. The join must still come before the throw, because destroying a joinable
    // std::thread ends the process.
    lock.unlock();
    g_main_loop_quit(state_->loop);
    thread_.join();
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
    throw std::runtime_error("the fake tray host could not own its name");
  }
}

FakeTrayHost::~FakeTrayHost() {
  // The loop runs: the name was owned inside it.
  g_main_loop_quit(state_->loop);
  // serve() uses the loop and context until it returns, so both are released only after the join.
  thread_.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

std::vector<std::string> FakeTrayHost::registered_items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

int FakeTrayHost::registration_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// Returns true at once if an item is already stored. A refused registration wakes the wait but
// does not end it, and false means the timeout passed without an accepted item.
bool FakeTrayHost::wait_item(milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return !state_->items.empty(); });
}

}  // namespace testsupport
