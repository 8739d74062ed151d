#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "net/curl_handle.h"

namespace net {
namespace {

// One send's state, shared with curl's callbacks. The callbacks never let an
// exception out: a failed allocation ends the transfer with an error.
struct Transfer {
  const ClientOptions* options = nullptr;
  Response* response = nullptr;
  bool too_large = false;
  bool out_of_memory = false;
  long status = 0;                   // of the answer whose headers are being read
  bool announced_too_large = false;  // that answer's Content-Length is over the limit
  bool head_complete = false;        // the final answer's headers are all in
  bool want_body = false;            // the final answer's body is read
  bool headers_done = false;         // stopped on purpose after the final headers
  // With a redirect rule: the URLs of the request so far, and the target
  // chosen at the end of a redirect's headers (the transfer stops there).
  const std::vector<std::string>* so_far = nullptr;
  std::optional<util::Url> follow_to;

  // True when the rule follows this redirect answer; follow_to is then set.
  bool decide_redirect() noexcept {
    try {
      auto location = response->header("location");
      if (!location) return false;
      auto base = util::parse_url(so_far->back());
      if (!base) return false;
      auto target = util::parse_url(*location, &*base);
      if (!target || !options->redirect_rule(*so_far, *target)) return false;
      follow_to = std::move(*target);
      return true;
    } catch (...) {
      // A rule that throws follows nothing.
      return false;
    }
  }

  bool wants_body(long for_status) {
    if (!options->read_body_if) return options->read_body;
    try {
      return options->read_body_if(for_status);
    } catch (...) {
      // A caller's decision that throws reads the body, as the default does.
      return true;
    }
  }
};

size_t on_body(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->want_body) return len;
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
    t->announced_too_large = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of one answer's headers: only the final answer (not 1xx, not a
    // redirect curl is about to follow) decides about its body.
    bool followed = t->options->follow_redirects && detail::is_redirect(t->status);
    if (t->status < 200 || followed) return len;
    if (t->so_far && detail::is_redirect(t->status) && t->decide_redirect()) return 0;  // the next hop
    t->head_complete = true;
    t->want_body = t->wants_body(t->status);
    if (!t->want_body) {
      t->headers_done = true;
      return 0;  // ends the transfer
    }
    if (t->announced_too_large) {
      t->too_large = true;
      return 0;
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
    if (name == "content-length") {
      if (auto announced = detail::parse_content_length(value);
          announced && *announced > t->options->max_body)
        t->announced_too_large = true;
    }
    t->response->headers.emplace_back(std::move(name), std::string(value));
  } catch (...) {
    t->out_of_memory = true;
    return 0;
  }
  return len;
}

// curl's outcome as the error callers branch on; curl's own text is detail.
util::Error transport_error(CURLcode code) {
  std::string detail = curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return util::Error(util::ErrorCode::timeout, "The connection timed out.", detail);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return util::Error(util::ErrorCode::invalid, "The address cannot be used.", detail);
    default:
      return util::Error(util::ErrorCode::failed, "The connection failed.", detail);
  }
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

namespace {

using Clock = std::chrono::steady_clock;

// One exchange. With `so_far` (a redirect rule) a redirect the rule follows
// ends the exchange early with `follow_to` set and no Response.
util::Result<Response> exchange(const ClientOptions& options, const Request& request,
                                std::optional<std::chrono::milliseconds> time_left,
                                const std::vector<std::string>* so_far, std::optional<util::Url>& follow_to) {
  auto curl = MAVREN_TRY(detail::new_easy());
  Response response;
  Transfer t;
  t.options = &options;
  t.response = &response;
  t.so_far = so_far;
  detail::RequestLists lists;
  MAVREN_TRY(detail::prepare(curl.get(), options, request, lists));
  if (time_left) {
    const long left = std::max<long>(1, static_cast<long>(time_left->count()));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, left);
    if (options.connect_timeout)
      curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                       std::min(left, static_cast<long>(options.connect_timeout->count())));
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  CURLcode code = curl_easy_perform(curl.get());
  if (t.out_of_memory)
    return util::fail(util::ErrorCode::io, "The answer could not be stored.", "out of memory");
  if (t.follow_to && code == CURLE_WRITE_ERROR) {
    follow_to = std::move(t.follow_to);
    response.status = t.status;
    return response;
  }
  std::optional<util::Error> failure;
  if (t.too_large) {
    failure = util::Error(util::ErrorCode::too_large, "The answer is larger than allowed.",
                          "over " + std::to_string(options.max_body) + " bytes");
  } else if (t.headers_done && code == CURLE_WRITE_ERROR) {
    code = CURLE_OK;
  } else if (code != CURLE_OK) {
    failure = transport_error(code);
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (t.head_complete) status = t.status;
  if (failure) {
    if (!options.keep_failed_bodies || !t.head_complete) return util::fail(std::move(*failure));
    response.body_error = std::move(*failure);
  }
  response.status = status;
  return response;
}

}  // namespace

util::Result<Response> Client::send(const Request& request) const {
  std::optional<util::Url> follow_to;
  if (!options_.redirect_rule || options_.follow_redirects)
    return exchange(options_, request, std::nullopt, nullptr, follow_to);
  const auto deadline = Clock::now() + options_.total_timeout;
  std::vector<std::string> so_far{request.url};
  Request hop = request;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return util::fail(util::ErrorCode::timeout, "The connection timed out.",
                        "the time-out ran out between redirects");
    follow_to.reset();
    Response response = MAVREN_TRY(exchange(options_, hop, left, &so_far, follow_to));
    if (!follow_to) return response;
    // As browsers do: a 303, and a 301 or 302 answering a POST, continue with a GET.
    if ((response.status == 303 && hop.method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.reset();
    }
    auto from = util::parse_url(hop.url);
    if (!from || !util::same_origin(*from, *follow_to)) {
      std::erase_if(hop.headers, [](const auto& h) {
        std::string name = h.first;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return name == "authorization" || name == "cookie";
      });
    }
    hop.url = follow_to->href();
    so_far.push_back(hop.url);
  }
}

std::string status_text(long status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

namespace {

// The permanent entries of the IANA HTTP Status Code Registry, with the
// phrases HTTP Semantics (RFC 9110) and the registering documents give them;
// the unused 306 and 418 have none. Sorted by code.
constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
static_assert(std::ranges::is_sorted(kReasonPhrases, {}, &std::pair<long, std::string_view>::first));

}  // namespace

std::string_view reason_phrase(long status) {
  const auto* found =
      std::ranges::lower_bound(kReasonPhrases, status, {}, &std::pair<long, std::string_view>::first);
  if (found == std::end(kReasonPhrases) || found->first != status) return {};
  return found->second;
}

}  // namespace net
