/*
 * Streams one HTTP body into a file and hashes it on the way. run() calls State::transfer(), which
 * drives curl; the end of the accepted answer's headers opens the file and starts the hasher, and
 * body pieces are gathered into runs that flush_run() writes and announces to it. Both threads use
 * the same descriptor, so the hasher is joined before the descriptor is closed. Callbacks only
 * record why they stopped, and transfer() turns that into an error once curl has returned. After a
 * successful run, commit() or keep() settles the file; otherwise the destructor removes it.
 */
#include "net/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "net/curl_handle.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/sha256.h"

namespace net {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Big enough that a fast body costs few callbacks, small enough not to matter.
constexpr long kReceiveBuffer = 256 * 1024;
// curl hands the body over in pieces of at most 16 KiB; they are gathered
// into runs of this size before a write, and the hasher is woken once a run.
constexpr size_t kWriteRun = 1024 * 1024;
// The hasher reads back this much at a time, and starts the disk's writeback
// of what it has hashed in steps of kWritebackStep.
constexpr size_t kHashPiece = 1024 * 1024;
constexpr uint64_t kWritebackStep = 8 * 1024 * 1024;
// The longest the transfer loop sleeps before it looks at the stop token and
// the stall clock again (a stop request also wakes it at once).
constexpr int kPollMs = 100;

// A write may take only part of the data or be interrupted by a signal, so it repeats until
// nothing is left. On failure err holds the errno, and part of the data may already be in the
// file.
bool write_all(int fd, const char* data, size_t len, int& err) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The line ending is stripped only at the back, because header lines arrive from curl with it
// still attached.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

}  // namespace

// Lives on the heap because its mutex and condition variable cannot move while a Download can. The
// curl callbacks and the hasher hold plain pointers to it.
struct Download::State {
  // A fresh download becomes downloaded or failed; a downloaded one becomes committed or kept, or
  // failed when that step goes wrong. Only committed and kept stop the destructor from removing
  // the file.
  enum class Phase { fresh, downloaded, failed, committed, kept };
  // Why a callback ended the transfer. Callbacks only set plain fields (no
  // allocation); the error value is built after curl has returned.
  enum class Stop {
    none,
    status,
    announced_too_large,
    received_too_large,
    io,
    cancelled,
    progress_failed,
    not_admitted
  };

  ClientOptions client;
  Request request;
  fs::path target;
  DownloadOptions options;
  // Equals target when the body is written in place.
  fs::path temp;

  Phase phase = Phase::fresh;
  // The receiver writes at the descriptor's own offset; the hasher uses pread, which leaves that
  // offset alone.
  int fd = -1;
  // Set only once the open has succeeded, so remove_temp() never unlinks a path this download did
  // not open.
  bool temp_exists = false;
  // Belongs to the hasher thread from its start until the join; the receiving thread touches it
  // earlier only when hash_inline is set.
  util::Sha256 hash;
  // The hasher thread reads the body back from the temporary (the page cache)
  // behind the receiving thread, hashes it and starts its writeback, so the
  // receiving thread only writes and the flush at the end waits for little.
  // Without a thread to spare the body is hashed as it arrives.
  std::thread hasher;
  bool hash_inline = false;
  std::mutex pipe_mu;
  std::condition_variable pipe_cv;
  // Bytes the hasher may read; it grows only after they have been written to fd.
  uint64_t pipe_written = 0;  // under pipe_mu
  bool pipe_done = false;     // under pipe_mu
  int pipe_errno = 0;         // set by the hasher, read after the join
  std::string digest;

  long status = 0;          // the final answer's
  long current_status = 0;  // the answer whose headers are being read
  std::optional<uint64_t> announced;
  std::optional<uint64_t> current_length;
  bool body_open = false;
  uint64_t received = 0;  // accepted: written, or waiting in the run
  std::unique_ptr<char[]> run;
  // Between successful callbacks, received equals written plus run_len.
  size_t run_len = 0;
  uint64_t written = 0;

  Stop stop = Stop::none;
  const char* io_what = nullptr;
  int io_errno = 0;

  // Stamped by each header line and body piece, and compared with the stall time-out in the
  // transfer loop.
  Clock::time_point last_activity;
  Clock::time_point last_report;
  uint64_t last_report_bytes = 0;

  // Read and write: the hasher reads the body back.
  bool open_temp() noexcept {
    // A generated name must be new, so O_EXCL makes a clash fail; a path chosen by the caller, or
    // the target itself, is emptied instead. O_NOFOLLOW refuses a symbolic link as the last part
    // of the path.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW |
                (options.temp_path.empty() && !options.in_place ? O_EXCL : O_TRUNC);
    fd = ::open(temp.c_str(), flags, 0666);
    if (fd < 0) return io_failure("cannot create", errno);
    // Set before the mode is changed, so a failing fchmod still leads to the file's removal.
    temp_exists = true;
    // A replaced file keeps its permission bits.
    struct stat st {};
    // fchmod is not subject to the umask as the open was: a target with mode 0600 gives a
    // temporary with exactly 0600.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, st.st_mode & 07777) != 0)
      return io_failure("cannot set the mode of", errno);
    return true;
  }

  // Returns false in every case so that callers can record and return in one statement. Only the
  // pointer to what is kept, so it must be a string literal or live as long.
  bool io_failure(const char* what, int err) noexcept {
    stop = Stop::io;
    io_what = what;
    io_errno = err;
    return false;
  }

  // Resetting fd and temp_exists makes a second call do nothing. The hasher must have been joined,
  // since it reads through fd.
  void remove_temp() noexcept {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (temp_exists) {
      ::unlink(temp.c_str());
      temp_exists = false;
    }
  }

  // An exception must not pass through curl's C code, so it becomes a stop reason. A completed
  // call also restarts the time and byte counts that report_if_due() measures from.
  bool report(bool final) noexcept {
    if (!options.progress) return true;
    try {
      options.progress(Progress{received, announced, final});
    } catch (...) {
      stop = Stop::progress_failed;
      return false;
    }
    last_report = Clock::now();
    last_report_bytes = received;
    return true;
  }

  bool report_if_due() noexcept {
    if (!options.progress) return true;
    const auto& rule = options.progress_rule;
    bool interval = rule.min_interval.count() > 0;
    bool step = rule.min_step > 0;
    // With min_step 1000 and the last report at 5000 bytes, 5999 received is not yet due and 6000
    // is. When both limits are set, whichever is reached first triggers the call.
    bool due = (!interval && !step) || (interval && Clock::now() - last_report >= rule.min_interval) ||
               (step && received - last_report_bytes >= rule.min_step);
    return !due || report(false);
  }

  // The end of one answer's headers. The final answer decides whether a body
  // is wanted at all; the temporary exists only once it is.
  bool on_headers_end() noexcept {
    if (current_status < 200) return true;  // 1xx: the real answer follows
    // A redirect that curl follows is not the final answer, so status stays untouched. When
    // redirects are not followed, a 302 goes on to the accept test, which refuses it by default.
    if (client.follow_redirects && detail::is_redirect(current_status)) return true;
    status = current_status;
    announced = current_length;
    bool accepted = false;
    // An accept callback that throws counts as a refusal, since nothing may be thrown through
    // curl.
    try {
      accepted = options.accept ? options.accept(status) : (status >= 200 && status <= 299);
    } catch (...) {
      accepted = false;
    }
    if (!accepted) {
      stop = Stop::status;
      return false;
    }
    if (announced && *announced > options.max_bytes) {
      stop = Stop::announced_too_large;
      return false;
    }
    // Opened only after the status and the announced length have passed, so a refused answer never
    // empties an existing file, which matters most when writing in place.
    if (!open_temp()) return false;
    try {
      run = std::make_unique_for_overwrite<char[]>(kWriteRun);
    } catch (...) {
      return io_failure("no memory for the body of", ENOMEM);
    }
    // Started after the open because the thread reads through fd.
    try {
      hasher = std::thread([this] { hash_behind(); });
    } catch (...) {
      hash_inline = true;
    }
    body_open = true;
    last_report = Clock::now();
    last_report_bytes = 0;
    return true;
  }

  // curl calls this once for each header line of each answer, redirects and 1xx included. Any
  // return value other than the line's length makes curl end the transfer.
  size_t on_header(std::string_view line) noexcept {
    last_activity = Clock::now();
    if (long s = detail::parse_status_line(line); s >= 0) {
      // A new status line starts a new answer, so the length announced by a redirect must not
      // carry over to the answer after it.
      current_status = s;
      current_length.reset();
      return line.size();
    }
    if (line == "\r\n" || line == "\n") return on_headers_end() ? line.size() : 0;
    auto colon = line.find(':');
    // A value that is not a plain number leaves the length unset, so only the count of received
    // bytes is then held to the limit.
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), "content-length"))
      current_length = detail::parse_content_length(trim(line.substr(colon + 1)));
    return line.size();
  }

  // Returning 0 for a piece makes curl abort with a write error; stop holds the real reason. Tests
  // run before anything is copied, so a rejected piece is neither counted nor written.
  size_t on_body(const char* data, size_t len) noexcept {
    last_activity = Clock::now();
    if (options.cancel.stop_requested()) {
      stop = Stop::cancelled;
      return 0;
    }
    if (!body_open) return 0;
    if (options.admit) {
      bool admitted = false;
      try {
        admitted = options.admit(len);
      } catch (...) {
        admitted = false;
      }
      if (!admitted) {
        stop = Stop::not_admitted;
        return 0;
      }
    }
    // Subtracting avoids an overflow in received + len, and cannot wrap because received never
    // exceeds max_bytes. With a limit of 100 and 90 received, a piece of 10 fits and one of 11
    // ends the transfer.
    if (len > options.max_bytes - received) {
      stop = Stop::received_too_large;
      return 0;
    }
    // A piece may straddle two runs. With 1040000 bytes gathered, a piece of 16384 first adds 8576
    // to fill the run of 1048576, which is flushed, and the other 7808 start the next run.
    for (size_t at = 0; at < len;) {
      const size_t n = std::min(len - at, kWriteRun - run_len);
      std::memcpy(run.get() + run_len, data + at, n);
      run_len += n;
      at += n;
      if (run_len == kWriteRun && !flush_run()) return 0;
    }
    received += len;
    return report_if_due() ? len : 0;
  }

  // Writes the gathered run and hands it to the hasher.
  bool flush_run() noexcept {
    if (run_len == 0) return true;
    int err = 0;
    // The whole run must be in the file before its end is published below, or the hasher could
    // read past the data.
    if (!write_all(fd, run.get(), run_len, err)) return io_failure("cannot write", err);
    written += run_len;
    if (hash_inline) {
      hash.update(std::string_view(run.get(), run_len));
    } else {
      {
        std::lock_guard lock(pipe_mu);
        pipe_written = written;
      }
      pipe_cv.notify_one();
    }
    // The run buffer can be reused at once, because the hasher reads from the file and not from
    // this memory.
    run_len = 0;
    return true;
  }

  // Body of the hasher thread. It sleeps until more has been written, then reads and hashes up to
  // that point without the lock, so the receiver is held up only for the brief update of
  // pipe_written.
  void hash_behind() noexcept {
    std::string buf(kHashPiece, '\0');
    uint64_t hashed = 0, synced = 0;
    for (;;) {
      uint64_t available = 0;
      bool done = false;
      {
        std::unique_lock lock(pipe_mu);
        // The predicate is tested before sleeping, so a notification sent while the thread was
        // busy hashing is not lost.
        pipe_cv.wait(lock, [&] { return pipe_written > hashed || pipe_done; });
        available = pipe_written;
        // Taken under the same lock as the byte count. The flag is set after the last run is
        // published, so a pass that sees it also sees all bytes and hashes them before leaving.
        done = pipe_done;
      }
      while (hashed < available) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), available - hashed));
        const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(hashed));
        if (n < 0 && errno == EINTR) continue;
        // Reading nothing before the published end means the file is shorter than what was
        // written, which is reported as EIO. The receiver goes on writing and learns of the
        // failure after the join.
        if (n <= 0) {
          pipe_errno = n < 0 ? errno : EIO;
          return;
        }
        hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
        hashed += static_cast<uint64_t>(n);
        // With full reads of 1 MiB, the first writeback covers bytes 0 to 8 MiB after the eighth
        // read, and the next starts there. A shorter rest at the end is left to fsync.
        if (hashed - synced >= kWritebackStep) {
          // Only starts the writeback; a failure shows in the final fsync.
          (void)::sync_file_range(fd, static_cast<off_t>(synced), static_cast<off_t>(hashed - synced),
                                  SYNC_FILE_RANGE_WRITE);
          synced = hashed;
        }
      }
      if (done) return;
    }
  }

  // Lets the hasher finish what was written and waits for it. Idempotent.
  void finish_hasher() noexcept {
    // Not joinable when no thread was started, when hashing runs inline, or after an earlier join.
    if (!hasher.joinable()) return;
    {
      std::lock_guard lock(pipe_mu);
      pipe_done = true;
    }
    pipe_cv.notify_one();
    hasher.join();
  }

  // Valid only after a callback has set stop: the announced length is dereferenced only for a
  // reason set when it exists, and io_what only after io_failure() has filled it.
  util::Error stop_error() const {
    using util::ErrorCode;
    switch (stop) {
      case Stop::status:
        return {ErrorCode::refused, "The server did not send the file.", "answered " + status_text(status)};
      case Stop::announced_too_large:
        return {
            ErrorCode::too_large, "The download is larger than allowed.",
            "announced " + std::to_string(*announced) + " bytes, limit " + std::to_string(options.max_bytes)};
      case Stop::received_too_large:
        return {ErrorCode::too_large, "The download is larger than allowed.",
                "more than " + std::to_string(options.max_bytes) + " bytes received"};
      case Stop::io:
        return {ErrorCode::io, "The download could not be saved.",
                std::string(io_what) + " " + temp.string() + ": " + std::strerror(io_errno)};
      case Stop::cancelled:
        return {ErrorCode::cancelled, "The download was cancelled."};
      case Stop::progress_failed:
        return {ErrorCode::failed, "The download was stopped.", "the progress callback threw"};
      case Stop::not_admitted:
        return {ErrorCode::cancelled, "The download was stopped.", "a piece was not admitted"};
      case Stop::none:
        break;
    }
    return {ErrorCode::failed, "The download did not complete."};
  }

  // Runs before any request and also chooses temp, so a bad path costs no network traffic.
  util::Result<void> check_paths() {
    using util::ErrorCode;
    if (options.max_bytes == 0)
      return util::fail(ErrorCode::invalid, "The download cannot start.", "a download needs a size limit");
    if (target.empty() || !target.has_filename())
      return util::fail(ErrorCode::invalid, "The download cannot start.", "the target is not a file name");
    fs::path folder = target.parent_path();
    // A bare file name such as `a.zip` has an empty parent, which means the current folder.
    if (folder.empty()) folder = ".";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return util::fail(ErrorCode::not_found, "The download folder does not exist.", folder.string());
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return util::fail(ErrorCode::invalid, "The download cannot start.", target.string() + " is a folder");
    if (options.in_place) {
      temp = target;
    } else if (options.temp_path.empty()) {
      // Eight random bytes become 16 hex digits: `a.zip` is received as `.a.zip.part-` followed by
      // those digits, in the same folder.
      std::string suffix;
      util::hex_lower(util::random_bytes(8), suffix);
      // Appended piece by piece: GCC 12 misreads `"." + name + ...` as an
      // overlapping copy (-Wrestrict) in optimised builds.
      std::string name(1, '.');
      name += target.filename().string();
      name += ".part-";
      name += suffix;
      temp = target.parent_path() / name;
    } else {
      temp = options.temp_path;
      // Sharing the folder is what lets commit() use a plain rename. Paths are compared as text
      // after normalising, so the same folder written once as relative and once as absolute is
      // refused.
      if (temp.parent_path().lexically_normal() != target.parent_path().lexically_normal() ||
          !temp.has_filename() || temp.lexically_normal() == target.lexically_normal())
        return util::fail(ErrorCode::invalid, "The download cannot start.",
                          "the temporary must be another file in the target's folder");
    }
    return {};
  }

  // Checks the paths, drives curl until it finishes or is stopped, then flushes the last run,
  // joins the hasher and takes the digest. On error the file may still be there; run() removes it.
  util::Result<void> transfer() {
    using util::ErrorCode;
    MAVREN_TRY(check_paths());
    // Joins the hasher on every way out. Being declared before the curl handles, it is destroyed
    // after them, when no callback can run any more, and still before run() closes fd.
    struct JoinHasher {
      State* s;
      ~JoinHasher() { s->finish_hasher(); }
    } join_hasher{this};
    auto curl = MAVREN_TRY(detail::new_easy());
    detail::RequestLists lists;
    MAVREN_TRY(detail::prepare(curl.get(), client, request, lists));
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (options.low_speed) {
      // Replaces the pair that prepare() may have set from the client's read time-out, as curl
      // keeps only one speed rule.
      curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(options.low_speed->bytes_per_second));
      curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(options.low_speed->window.count()));
    }
    // curl_easy_setopt is variadic, so the unary plus is needed to pass a plain function pointer
    // instead of a lambda object.
    curl_easy_setopt(
        curl.get(), CURLOPT_HEADERFUNCTION, +[](char* d, size_t sz, size_t n, void* u) noexcept {
          return static_cast<State*>(u)->on_header(std::string_view(d, sz * n));
        });
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, this);
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* u) noexcept {
          return static_cast<State*>(u)->on_body(d, sz * n);
        });
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, this);

    detail::MultiHandle multi(curl_multi_init());
    if (!multi) return util::fail(ErrorCode::io, "The download cannot start.", "curl_multi_init failed");
    if (curl_multi_add_handle(multi.get(), curl.get()) != CURLM_OK)
      return util::fail(ErrorCode::io, "The download cannot start.", "curl_multi_add_handle failed");
    // Detached before either handle goes (declared after both).
    struct Attached {
      CURLM* m;
      CURL* e;
      ~Attached() { curl_multi_remove_handle(m, e); }
    } attached{multi.get(), curl.get()};
    // A stop request wakes the loop at once, from whichever thread makes it.
    std::stop_callback wake(options.cancel, [m = multi.get()]() noexcept { curl_multi_wakeup(m); });

    bool cancelled = false;
    bool stalled = false;
    CURLcode result = CURLE_OK;
    // Starts the stall clock before the first byte, so time spent connecting counts too.
    last_activity = Clock::now();
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK)
        return util::fail(ErrorCode::failed, "The download did not complete.", curl_multi_strerror(mc));
      // Looked at before the stop token, so a transfer that has just finished is judged by its
      // result and not by a late stop request.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        break;
      }
      if (options.cancel.stop_requested()) {
        cancelled = true;
        break;
      }
      int wait_ms = kPollMs;
      if (options.stall_timeout) {
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity);
        if (idle >= *options.stall_timeout) {
          stalled = true;
          break;
        }
        // Sleeps no longer than the stall time-out allows: with 5000 ms allowed and 4970 ms idle,
        // it waits 31 ms instead of 100. The extra millisecond puts the next look past the limit.
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, (*options.stall_timeout - idle).count() + 1));
      }
      if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr); mc != CURLM_OK)
        return util::fail(ErrorCode::failed, "The download did not complete.", curl_multi_strerror(mc));
    }

    // The download's own reasons are tested before curl's result, because a callback that stops
    // the transfer leaves curl with only a general write error.
    if (cancelled || stop == Stop::cancelled)
      return util::fail(ErrorCode::cancelled, "The download was cancelled.");
    if (stalled)
      return util::fail(ErrorCode::timeout, "The download stalled.",
                        "no data for " + std::to_string(options.stall_timeout->count()) + " ms");
    if (stop != Stop::none) return util::fail(stop_error());
    // curl uses one code for a slow transfer and for the total time-out, so its message text has
    // to tell them apart.
    if (result == CURLE_OPERATION_TIMEDOUT && options.low_speed &&
        std::string_view(errbuf).starts_with("Operation too slow"))
      return util::fail(ErrorCode::timeout, "The download is too slow.", errbuf);
    if (result == CURLE_OPERATION_TIMEDOUT)
      return util::fail(
          ErrorCode::timeout, "The download took too long.",
          "total time-out of " + std::to_string(client.total_timeout.count()) + " ms: " + errbuf);
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL)
      return util::fail(ErrorCode::invalid, "The download address cannot be used.",
                        std::string(curl_easy_strerror(result)) + ": " + errbuf);
    if (result != CURLE_OK)
      return util::fail(ErrorCode::failed, "The download did not complete.",
                        std::string(curl_easy_strerror(result)) + ": " + errbuf);
    if (!body_open && !on_headers_end()) return util::fail(stop_error());
    // These steps depend on their order: a body of 2.5 MiB still has 0.5 MiB in the run, which
    // must be written before the hasher is told to finish, and the digest is complete only after
    // the join.
    if (!flush_run()) return util::fail(stop_error());
    finish_hasher();
    if (pipe_errno != 0) {
      io_failure("cannot read back", pipe_errno);
      return util::fail(stop_error());
    }
    digest = hash.final_hex();
    // The final call can still fail the download: if the callback throws, run() removes the file
    // although all of it arrived.
    if (!report(true)) return util::fail(stop_error());
    return {};
  }
};

// Only stores its inputs; bad paths or options are reported by run(). The State holds its own
// ClientOptions, so run() does not go back to the Client.
Download::Download(const Client& client, Request request, fs::path target, DownloadOptions options)
    : s_(std::make_unique<State>()) {
  s_->client = client.options();
  s_->request = std::move(request);
  s_->target = std::move(target);
  s_->options = std::move(options);
}

Download::Download(Download&&) noexcept = default;
// State does not unlink its file when destroyed, so the download being replaced is cleaned up here
// first. The self-move test keeps it from removing its own file.
Download& Download::operator=(Download&& other) noexcept {
  if (this != &other) {
    if (s_ && s_->phase != State::Phase::committed && s_->phase != State::Phase::kept) s_->remove_temp();
    s_ = std::move(other.s_);
  }
  return *this;
}

// s_ is null after a move, and the file is then the new owner's to remove.
Download::~Download() {
  if (s_ && s_->phase != State::Phase::committed && s_->phase != State::Phase::kept) s_->remove_temp();
}

util::Result<void> Download::run() {
  if (s_->phase != State::Phase::fresh)
    return util::fail(util::ErrorCode::invalid, "The download cannot start.", "a Download runs once");
  if (s_->client.redirect_rule)
    return util::fail(util::ErrorCode::invalid, "The download cannot start.",
                      "a Download does not follow a redirect rule");
  auto done = s_->transfer();
  if (!done) {
    // transfer() has joined the hasher by now, so closing the descriptor cannot disturb a read.
    s_->remove_temp();
    s_->phase = State::Phase::failed;
    // The digest may already be set when the final progress call fails.
    s_->digest.clear();
    return done;
  }
  s_->phase = State::Phase::downloaded;
  return {};
}

// Stays 0 through 1xx answers and followed redirects; a refused final answer does set it.
long Download::status() const {
  return s_->status;
}
std::optional<uint64_t> Download::announced() const {
  return s_->announced;
}
uint64_t Download::received() const {
  return s_->received;
}
const std::string& Download::sha256() const {
  return s_->digest;
}
const fs::path& Download::target() const {
  return s_->target;
}
const fs::path& Download::temp_path() const {
  return s_->temp;
}

namespace {

util::Error file_error(const char* what, const fs::path& path, int err) {
  return {util::ErrorCode::io, "The download could not be saved.",
          std::string(what) + " " + path.string() + ": " + std::strerror(err)};
}

}  // namespace

util::Result<void> Download::commit() {
  if (s_->phase != State::Phase::downloaded)
    return util::fail(util::ErrorCode::invalid, "The download cannot be saved.",
                      "nothing downloaded to commit");
  // errno is passed in as an argument, so it is read before remove_temp() closes and unlinks,
  // which could overwrite it.
  auto abandon = [&](const char* what, const fs::path& path, int err) {
    s_->remove_temp();
    s_->phase = State::Phase::failed;
    return util::fail(file_error(what, path, err));
  };
  // Flushed before the rename, so that after a crash the target's name does not point at data that
  // never reached the disk.
  if (::fsync(s_->fd) != 0) return abandon("cannot flush", s_->temp, errno);
  // Cleared before closing, so a failed close is not followed by a second close of the same number
  // in remove_temp().
  int fd = std::exchange(s_->fd, -1);
  if (::close(fd) != 0) return abandon("cannot close", s_->temp, errno);
  // rename replaces the target in one step, so readers see the old file or the new one. When
  // writing in place, both names are the same and it changes nothing.
  if (::rename(s_->temp.c_str(), s_->target.c_str()) != 0)
    return abandon("cannot replace", s_->target, errno);
  // The temporary's name is gone after the rename, so there is nothing left to unlink.
  s_->temp_exists = false;
  s_->phase = State::Phase::committed;
  // The rename is durable once the folder is flushed; the target is already
  // replaced, so a failure here is not reported.
  fs::path folder = s_->target.parent_path();
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

util::Result<fs::path> Download::keep() {
  if (s_->phase != State::Phase::downloaded)
    return util::fail(util::ErrorCode::invalid, "The download cannot be saved.",
                      "nothing downloaded to keep");
  auto abandon = [&](const char* what, int err) {
    s_->remove_temp();
    s_->phase = State::Phase::failed;
    return util::fail(file_error(what, s_->temp, err));
  };
  if (::fsync(s_->fd) != 0) return abandon("cannot flush", errno);
  int fd = std::exchange(s_->fd, -1);
  if (::close(fd) != 0) return abandon("cannot close", errno);
  // temp_exists stays true here; it is this phase that keeps the destructor from removing the
  // file.
  s_->phase = State::Phase::kept;
  return s_->temp;
}

}  // namespace net
