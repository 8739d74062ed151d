// The HTTP client over libcurl. One client per call, each with an explicit
// total time-out; redirects are not followed unless asked; TLS verification is
// always on; sizes are limited against the announced length and again while
// reading. Header values are never logged or traced. Any thread. Bodies that
// go to a file (game files, maps, packages) use net::Download (download.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/url.h"

namespace net {

// Decides one redirect: `so_far` holds the URLs of the request so far (the
// first, then each target already followed; the one that has just answered
// with the redirect is the last), `target` the redirect's target as the URL
// parser gives it. True follows it.
using RedirectRule = std::function<bool(const std::vector<std::string>& so_far, const util::Url& target)>;

struct ClientOptions {
  std::chrono::milliseconds total_timeout{10000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Ends a transfer that receives no data for this long (whole seconds; curl
  // measures it as a speed below one byte a second over that window).
  std::optional<std::chrono::seconds> read_timeout;
  bool follow_redirects = false;
  // When set (and follow_redirects is not), the client follows redirects
  // itself, each hop as the rule decides; a redirect it does not follow (or
  // whose Location cannot be read) is the answer. total_timeout is one
  // deadline across all hops. Authorization and Cookie headers are not sent
  // to another origin. net::Download refuses a client with a rule.
  RedirectRule redirect_rule;
  std::string ca_file;                  // extra CA bundle (tests); empty = the system store
  std::vector<std::string> connect_to;  // CURLOPT_CONNECT_TO entries (tests)
  uint64_t max_body = 16 * 1024 * 1024;
  // false: the transfer ends as soon as the final answer's headers are in; the
  // body is never read, so a slow or endless body cannot use up the time-out.
  bool read_body = true;
  // When set, decides by the final answer's status whether its body is read;
  // false ends the transfer at the end of the headers, as read_body = false.
  std::function<bool(long status)> read_body_if;
  // true: a failure after the final answer's headers arrived (the peer closed
  // early, the total time-out, the size limit) still answers the Response,
  // with body_error set, so the caller can decide by the status.
  bool keep_failed_bodies = false;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // Only with keep_failed_bodies: why the body is not whole.
  std::optional<util::Error> body_error;
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

class Client {
 public:
  // Fails only when the client cannot be prepared.
  static util::Result<Client> build(ClientOptions options);
  // A transport failure (connect, TLS, time-out, size limit) is an error
  // (timeout, too_large, invalid for an unusable address or header, failed)
  // whose detail holds curl's text; an HTTP status is a Response.
  util::Result<Response> send(const Request& request) const;
  util::Result<Response> get(const std::string& url) const {
    return send(Request{"GET", url, {}, std::nullopt});
  }
  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions o) : options_(std::move(o)) {}
  ClientOptions options_;
};

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view reason_phrase(long status);
// The status as a log shows it: "404 Not Found", "599 <unknown status code>".
std::string status_text(long status);

}  // namespace net
