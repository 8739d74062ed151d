// Streaming downloads into a file. The body goes to a temporary file beside
// its target as it arrives; a helper thread of the download reads it back
// behind the writer (from the page cache), hashes it (SHA-256) and starts its
// writeback to the disk, so receiving never waits for either and the flush at
// the end waits for little. Nothing of the body is held in memory beyond one
// run of pieces (1 MiB) gathered for a write. The announced length (Content-Length) and the
// bytes received are both held to a limit; a stall (no byte for a while) ends
// the transfer besides the client's total time-out; the caller's stop token
// ends it within about 100 ms. On success the caller commits (fsync, rename
// onto the target, fsync of the folder) or keeps the verified temporary under
// its name; on any failure, or when the Download is dropped uncommitted, the
// temporary is removed and the target is left exactly as it was.
//
//   net::Download dl(*client, request, target, {.max_bytes = kLimit});
//   MAVREN_TRY(dl.run());
//   if (dl.sha256() != expected) return ...;   // dropping dl removes the temporary
//   MAVREN_TRY(dl.commit());
//
// run() answers util::Error codes that callers branch on:
//   timeout    the client's total time-out, or the stall time-out (detail says which)
//   too_large  announced or received over max_bytes (announced(): whether one was announced)
//   cancelled  the stop token was triggered
//   refused    the answer's status is not accepted; the body was not read, status() holds it
//   io         the temporary file could not be created, written or flushed
//   not_found  the target's folder does not exist (checked before any request)
//   invalid    an unusable address, a header with a control character, a misuse of this API
//   failed     any other transfer failure (connect, TLS, the peer closed early)
// One Download belongs to one thread; the stop token may be triggered from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "net/http.h"
#include "util/error.h"

namespace net {

struct Progress {
  uint64_t done = 0;                // body bytes received so far (the last run may wait to be written)
  std::optional<uint64_t> total{};  // the announced length, when there was one
  bool final = false;               // the last call: the body is complete
};

// When the progress callback is called while the body streams: when either
// limit that is set has been reached since the previous call (for the first
// call, since the answer's headers); with neither set, after every piece. The
// final call comes after the last piece of a complete body, whatever the rule.
struct ProgressRule {
  std::chrono::milliseconds min_interval{0};
  uint64_t min_step = 0;  // bytes
};

// Ends a transfer whose speed stays below `bytes_per_second` for `window`.
struct LowSpeedLimit {
  uint64_t bytes_per_second = 0;
  std::chrono::seconds window{0};
};

struct DownloadOptions {
  // Limit of the announced length and of the bytes received; required (> 0).
  // An announced length over it ends the transfer before the body; a body that
  // goes over it is cut at the piece that passes it (that piece is not written).
  uint64_t max_bytes = 0;
  // Ends the transfer when no byte (header or body) arrived for this long,
  // connecting included. None: only the client's total time-out applies.
  std::optional<std::chrono::milliseconds> stall_timeout{};
  // Ends the transfer (timeout) when it stays too slow; none: no such limit.
  std::optional<LowSpeedLimit> low_speed{};
  // The statuses whose body is wanted; empty: 200 to 299. Any other status ends
  // the transfer with `refused` before its body is read.
  std::function<bool(long status)> accept{};
  std::function<void(const Progress&)> progress{};
  ProgressRule progress_rule{};
  std::stop_token cancel{};
  // The temporary's path; it must be in the target's folder. Empty: a unique
  // hidden name there. A file already at this path is replaced.
  std::filesystem::path temp_path{};
  // true: the body is written straight to the target (created or truncated
  // once the answer is accepted; temp_path is not used); a failure removes it,
  // and keep() hands it over.
  bool in_place = false;
  // Asked before each body piece is written, with the piece's length; false
  // ends the transfer (cancelled) and the piece is not written.
  std::function<bool(size_t piece)> admit{};
};

class Download {
 public:
  // Uses the client's total and connect time-outs, redirect policy, CA file and
  // connect-to entries; its max_body and read_body do not apply here.
  Download(const Client& client, Request request, std::filesystem::path target, DownloadOptions options);
  Download(Download&&) noexcept;
  Download& operator=(Download&&) noexcept;
  ~Download();

  // Sends the request and streams the body into the temporary. Once only.
  util::Result<void> run();

  // What the transfer saw; readable after run(), whatever its outcome.
  long status() const;                        // 0: no answer arrived
  std::optional<uint64_t> announced() const;  // the final answer's Content-Length
  uint64_t received() const;                  // body bytes taken (all written once run() succeeded)
  // Lower-case hex SHA-256 of the body; set once run() succeeded, else empty.
  const std::string& sha256() const;
  const std::filesystem::path& target() const;
  const std::filesystem::path& temp_path() const;  // set once the temporary exists

  // After a successful run(): flushes the temporary, renames it onto the target
  // and flushes the folder. On failure the temporary is removed and the target
  // is as it was.
  util::Result<void> commit();
  // After a successful run(): flushes and closes the temporary and leaves it
  // under temp_path() for the caller (the target is not touched); the Download
  // no longer removes it.
  util::Result<std::filesystem::path> keep();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace net
