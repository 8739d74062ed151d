// Owners of libcurl's handles and the request set-up that the client and the
// downloads share. Internal to net: nothing outside src/net includes it.
// Nothing here turns on curl's verbose output or a debug function, so header
// values (Authorization, Cookie, the launcher key) never reach a trace.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "util/error.h"

namespace net::detail {

void global_init();

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// A curl_slist that frees itself.
class Slist {
 public:
  Slist() = default;
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(head_); }
  // False when curl could not allocate the entry.
  bool append(const std::string& line);
  curl_slist* get() const { return head_; }

 private:
  curl_slist* head_ = nullptr;
};

// The lists a prepared handle points at; they must outlive its transfer.
struct RequestLists {
  Slist headers;
  Slist connect_to;
};

util::Result<EasyHandle> new_easy();

// Applies the client's options and the request (method, URL, headers, body)
// to a handle. A header name or value holding a control character is refused
// here (it would split the request); the error names the header, never its value.
util::Result<void> prepare(CURL* curl, const ClientOptions& options, const Request& request,
                           RequestLists& lists);

// The status code of an "HTTP/x nnn ..." line, or -1 when the line is no status line.
long parse_status_line(std::string_view line);

// A Content-Length value read as a plain decimal number; nothing for anything else.
std::optional<uint64_t> parse_content_length(std::string_view value);

bool is_redirect(long status);

}  // namespace net::detail
