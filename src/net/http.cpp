#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>

#include "net/curl_handle.h"

namespace net {
namespace {

// One send's state, shared with curl's callbacks. The callbacks never let an
// exception out: a failed allocation ends the transfer with an error.
struct Transfer {
  const ClientOptions* options;
  Response* response;
  bool too_large = false;
  bool out_of_memory = false;
  long status = 0;            // of the answer whose headers are being read
  bool headers_done = false;  // read_body off: stopped after the final headers
};

size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->options->read_body) return len;
  if (t->response->body.size() + len > t->options->max_body) {
    t->too_large = true;
    return 0;
  }
  try {
    t->response->body.append(data, len);
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (long status = detail::parse_status_line(line); status >= 0) {
    t->response->headers.clear();  // a new response (after 100 Continue)
    t->status = status;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of one answer's headers. Without a body to read, the final
    // answer (not 1xx, not a redirect curl is about to follow) is all we need.
    bool followed = t->options->follow_redirects && detail::is_redirect(t->status);
    if (!t->options->read_body && t->status >= 200 && !followed) {
      t->headers_done = true;
      return 0;  // ends the transfer
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  try {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "content-length" && t->options->read_body) {
      if (auto announced = detail::parse_content_length(value);
          announced && *announced > t->options->max_body) {
        t->too_large = true;
        return 0;
      }
    }
    t->response->headers.emplace_back(std::move(name), std::string(value));
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
  return len;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return a == std::tolower(b); }))
      return v;
  return std::nullopt;
}

util::Result<Client> Client::build(ClientOptions options) {
  detail::global_init();
  if (options.total_timeout.count() <= 0)
    return util::fail(util::ErrorCode::invalid, "a client needs a total time-out");
  return Client(std::move(options));
}

util::Result<Response> Client::send(const Request& request) const {
  auto curl = MAVREN_TRY(detail::new_easy());
  Response response;
  Transfer t{&options_, &response};
  detail::RequestLists lists;
  MAVREN_TRY(detail::prepare(curl.get(), options_, request, lists));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (t.too_large) return util::fail(util::ErrorCode::too_large, "the answer is larger than allowed");
  if (t.out_of_memory)
    return util::fail(util::ErrorCode::io, "the answer could not be stored", "out of memory");
  if (t.headers_done && code == CURLE_WRITE_ERROR) {
    code = CURLE_OK;
    if (status == 0) status = t.status;
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return util::fail(util::ErrorCode::timeout, curl_easy_strerror(code));
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
    return util::fail(util::ErrorCode::invalid, curl_easy_strerror(code));
  if (code != CURLE_OK) return util::fail(util::ErrorCode::failed, curl_easy_strerror(code));
  response.status = status;
  return response;
}

std::string status_text(long status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace net
