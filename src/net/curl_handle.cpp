/*
 * Prepares libcurl handles for requests and reads the few parts of an answer's headers that need
 * parsing. new_easy() makes a handle after the one-time library set-up, and prepare() loads it
 * with options, headers and body. The handle then points into the caller's lists and request body,
 * so both must live until the transfer has ended.
 */
#include "net/curl_handle.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace net::detail {

// call_once holds back other threads until the first call has finished, so no handle is made on a
// half-initialised library.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// On failure curl returns null and leaves the old list as it was, so head_ changes only after the
// check and the destructor still frees the earlier entries.
bool Slist::append(const std::string& line) {
  curl_slist* next = curl_slist_append(head_, line.c_str());
  if (!next) return false;
  head_ = next;
  return true;
}

util::Result<EasyHandle> new_easy() {
  global_init();
  EasyHandle handle(curl_easy_init());
  if (!handle)
    return util::fail(util::ErrorCode::io, "A connection could not be prepared.", "curl_easy_init failed");
  return handle;
}

namespace {

// Tab passes, and so do bytes from 0x80 up: reading them as unsigned keeps them from comparing as
// negative numbers below 0x20.
bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// Only the request's side is lowered, so lower_name must already be lower case. The sizes are
// compared first because std::equal reads as many characters from lower_name as name has.
bool has_header(const Request& request, std::string_view lower_name) {
  for (const auto& header : request.headers) {
    const std::string& name = header.first;
    if (name.size() == lower_name.size() &&
        std::equal(name.begin(), name.end(), lower_name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return true;
  }
  return false;
}

}  // namespace

util::Result<void> prepare(CURL* curl, const ClientOptions& options, const Request& request,
                           RequestLists& lists) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_control(name) || name.find(':') != std::string::npos || has_control(value))
      return util::fail(util::ErrorCode::invalid, "The request could not be sent.",
                        "request header " + (has_control(name) ? std::string("(unprintable name)") : name) +
                            " holds a control character");
    if (!lists.headers.append(name + ": " + value))
      return util::fail(util::ErrorCode::io, "The request could not be sent.", "curl_slist_append failed");
  }
  // curl names a form body for every POST, even one without a body; a
  // request without a body names no content type (an empty header removes
  // curl's own).
  if (!request.body && !has_header(request, "content-type") && !lists.headers.append("Content-Type:"))
    return util::fail(util::ErrorCode::io, "The request could not be sent.", "curl_slist_append failed");
  for (const auto& entry : options.connect_to)
    if (!lists.connect_to.append(entry))
      return util::fail(util::ErrorCode::io, "The request could not be sent.", "curl_slist_append failed");

  if (curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
    return util::fail(util::ErrorCode::invalid, "The address cannot be used.", "curl refused the URL");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.connect_timeout)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (options.read_timeout) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.read_timeout->count()));
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects get the same limit, so an answer cannot send curl on to a file or FTP address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  if (lists.connect_to.get()) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, lists.connect_to.get());
  if (lists.headers.get()) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lists.headers.get());
  // A proxy's CONNECT answer is not the server's answer.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // curl keeps this pointer without copying; the explicit size lets the body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    // A POST without fields would have curl read its body from standard input.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  return {};
}

// Takes at most three digits after the first space: `HTTP/1.1 404 Not Found` gives 404. A status
// line without a number gives 0, which still differs from the -1 of other lines.
long parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return -1;
  long status = 0;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
    status = status * 10 + (line[i] - '0');
  return status;
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. After 1844674407370955161 a digit 5 gives
    // exactly UINT64_MAX and passes; a digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace net::detail
