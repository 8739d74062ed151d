/*
 * Speaks the framed protocol of Discord's local socket: a little-endian opcode, a little-endian
 * body length, then the body. start() opens the socket and launches serve(), the thread that owns
 * the connections and does the reading, answering and closing. What happens reaches tests through
 * record(), which updates the event list and the open count under mutex_ and wakes the waiting
 * calls. kill() only raises stop_ and joins; serve() cleans up on its way out.
 */
#include "support/fake_discord.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

// The caller makes sure that four bytes exist from `at`. The bytes 01 02 00 00 give 513; the cast
// to unsigned char keeps bytes from 0x80 up from being sign-extended.
uint32_t get_u32_le(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

void put_u32_le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

const char* kReady =
    R"({"cmd":"DISPATCH","data":{"v":1,"config":{"cdn_host":"cdn.discordapp.example","api_endpoint":"//discord.example/api","environment":"production"},"user":{"id":"1","username":"tester","discriminator":"0","avatar":null}},"evt":"READY","nonce":null})";

}  // namespace

FakeDiscord::FakeDiscord(std::filesystem::path socket_path) : path_(std::move(socket_path)) {}

FakeDiscord::~FakeDiscord() {
  kill();
}

void FakeDiscord::start() {
  if (running_) return;
  std::error_code ec;
  // bind() fails on a path that already exists; a missing file is no error here.
  std::filesystem::remove(path_, ec);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake discord: socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  // A path as long as the field is refused too, which leaves a terminating zero from the cleared
  // struct.
  if (p.size() >= sizeof(addr.sun_path)) throw std::runtime_error("fake discord: path too long");
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    throw std::runtime_error("fake discord: bind/listen failed: " + std::string(std::strerror(errno)));
  }
  // Cleared before the thread starts, since serve() would otherwise leave its loop at once after
  // an earlier kill().
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { serve(); });
}

void FakeDiscord::kill() {
  if (!running_) return;
  stop_ = true;
  // serve() looks at stop_ at least after each 10 ms poll, and has closed the sockets and removed
  // the file once the join returns.
  thread_.join();
  running_ = false;
}

void FakeDiscord::record(DiscordEvent e) {
  e.at = framework::clock()->now();
  std::lock_guard lock(mutex_);
  // The count and the event change under one lock, so a waiter never sees one without the other.
  if (e.kind == DiscordEvent::Kind::connected) ++open_;
  if (e.kind == DiscordEvent::Kind::disconnected) --open_;
  events_.push_back(std::move(e));
  changed_.notify_all();
}

std::vector<DiscordEvent> FakeDiscord::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeDiscord::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<DiscordEvent> FakeDiscord::frames() const {
  std::vector<DiscordEvent> out;
  for (auto& e : events())
    if (e.kind == DiscordEvent::Kind::frame) out.push_back(e);
  return out;
}

int FakeDiscord::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool FakeDiscord::wait_until(const std::function<bool(const std::vector<DiscordEvent>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  // The predicate runs with mutex_ held: it should judge only the list it is given, as a call to
  // events() from inside it would deadlock.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool FakeDiscord::wait_no_connections(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return open_ == 0; });
}

// MSG_NOSIGNAL makes writing to a client that has left a failed send instead of a SIGPIPE that
// ends the test process.
void FakeDiscord::send_frame(int fd, uint32_t opcode, const std::string& body) {
  std::string out;
  put_u32_le(out, opcode);
  put_u32_le(out, static_cast<uint32_t>(body.size()));
  out += body;
  // Replies are small; one that does not fit at once is dropped rather than
  // letting a client that never reads stall this thread.
  const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(out.size())) ++dropped_;
}

bool FakeDiscord::handle_frames(Connection& c) {
  while (c.buffer.size() >= 8) {
    const uint32_t opcode = get_u32_le(c.buffer, 0);
    const uint32_t length = get_u32_le(c.buffer, 4);
    // An incomplete frame stays in the buffer until serve() has read more: with a length of 5,
    // nothing happens before 13 bytes are there.
    if (c.buffer.size() < 8 + static_cast<size_t>(length)) return true;
    DiscordEvent e;
    e.kind = DiscordEvent::Kind::frame;
    e.connection = c.id;
    e.opcode = opcode;
    e.payload = c.buffer.substr(8, length);
    c.buffer.erase(0, 8 + static_cast<size_t>(length));
    // accept() goes first because parse() throws on a body that is not JSON.
    if (nlohmann::json::accept(e.payload)) e.json = nlohmann::json::parse(e.payload);
    const auto json = e.json;
    // Recorded before any reply goes out, so a client that has its answer can rely on the frame
    // being in events(). The JSON was copied above because the event is moved away here.
    record(std::move(e));

    if (opcode == 0) {
      switch (mode_.load()) {
        case Mode::normal:
          send_frame(c.fd, 1, kReady);
          break;
        case Mode::never_answer_handshake:
          break;
        case Mode::answer_not_json:
          send_frame(c.fd, 1, "READY, not json");
          break;
        case Mode::refuse_handshake:
          send_frame(c.fd, 2, R"({"code":4000,"message":"Invalid Client ID"})");
          // False makes serve() close the connection after the close frame has been sent.
          return false;
      }
    } else if (opcode == 1 && json && json->is_object()) {
      // A missing key, or a parent that is no object, yields null, so a command without args or
      // nonce still gets a reply.
      auto member = [](const nlohmann::json& j, const char* key) {
        return j.is_object() && j.contains(key) ? j.at(key) : nlohmann::json();
      };
      nlohmann::json reply = {{"cmd", member(*json, "cmd")},
                              {"data", member(member(*json, "args"), "activity")},
                              {"evt", nullptr},
                              {"nonce", member(*json, "nonce")}};
      send_frame(c.fd, 1, reply.dump());
    } else if (opcode == 2) {
      return false;
    } else if (opcode == 3) {
      send_frame(c.fd, 4, json ? json->dump() : "{}");
    }
  }
  return true;
}

void FakeDiscord::serve() {
  std::vector<Connection> conns;
  auto drop = [&](size_t i) {
    ::close(conns[i].fd);
    DiscordEvent e;
    e.kind = DiscordEvent::Kind::disconnected;
    e.connection = conns[i].id;
    record(std::move(e));
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stop_) {
    // Built anew each round because connections come and go. The listener is entry 0, which shifts
    // connection i to entry i + 1.
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), 10);
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // A connection accepted now has no entry in fds; the loop below runs over fds and leaves
        // it for the next round.
        conns.push_back({fd, next_id_++, {}});
        DiscordEvent e;
        e.kind = DiscordEvent::Kind::connected;
        e.connection = conns.back().id;
        record(std::move(e));
      }
    }
    // Walk backwards so that dropping a connection keeps earlier indices valid;
    // fds[i + 1] belongs to conns[i] for the connections polled this round.
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Connection& c = conns[i - 1];
      char buf[4096];
      const ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        c.buffer.append(buf, static_cast<size_t>(n));
        // The reference c is dead after drop(), which erases the element, so nothing may use it
        // from here on.
        if (!handle_frames(c)) drop(i - 1);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Zero means the client has closed its end. EAGAIN and EINTR only mean that there is
        // nothing to read now, and keep the connection.
        drop(i - 1);
      }
    }
  }
  while (!conns.empty()) drop(conns.size() - 1);
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::vector<DiscordEvent> set_activity_frames(const std::vector<DiscordEvent>& events) {
  std::vector<DiscordEvent> out;
  for (auto& e : events)
    if (e.kind == DiscordEvent::Kind::frame && e.opcode == 1 && e.json && e.json->is_object() &&
        e.json->contains("cmd") && e.json->at("cmd") == "SET_ACTIVITY")
      out.push_back(e);
  return out;
}

}  // namespace testsupport
