// URLs as web pages see them: the WHATWG URL parser and serializer, the URL
// API's getters and setters, origins, and the application/x-www-form-urlencoded
// parser. Everything works on values (no shared state, no locks) and may be
// called from any thread. Text is UTF-8; invalid sequences read as U+FFFD.
// Internationalised host names go through libidn2 (UTS #46, non-transitional).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

struct Url {
  std::string scheme;  // without ':' ("https")
  std::string username, password;
  // Serialized host: domain, dotted IPv4, bracketed IPv6, opaque or empty host;
  // nullopt is the null host.
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // nullopt when default or absent
  bool opaque_path = false;      // a "cannot-be-a-base" URL
  // Path segments, or exactly one opaque path string when opaque_path.
  std::vector<std::string> path;
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'

  std::string href() const;
  // ASCII serialization of the origin; "null" for an opaque origin.
  std::string origin() const;
  // The URL API's getters.
  std::string protocol() const;
  std::string host_str() const;  // host:port
  std::string hostname() const;
  std::string port_str() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  bool is_special() const;
  // The port, or the scheme's default port when there is none.
  std::optional<uint16_t> effective_port() const;

  // The URL API's setters. A value the setter cannot use leaves the URL as the
  // URL Standard leaves it (usually unchanged). set_href answers false when the
  // value is no absolute URL.
  bool set_href(std::string_view value);
  void set_protocol(std::string_view value);
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_host(std::string_view value);
  void set_hostname(std::string_view value);
  void set_port(std::string_view value);
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

  bool operator==(const Url&) const = default;
};

// The basic URL parser; nullopt on failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
// Parses base first (without a base); nullopt when either fails.
std::optional<Url> parse_url(std::string_view input, std::string_view base);

// Tuple origin: scheme, host and port, the scheme's default port filled in.
struct TupleOrigin {
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;
  bool operator==(const TupleOrigin&) const = default;
};

// nullopt for an opaque origin. blob: URLs take the origin of the http(s) URL
// inside their path.
std::optional<TupleOrigin> tuple_origin(const Url& url);
// True exactly when both have tuple origins and scheme, host and port are equal.
bool same_origin(const Url& a, const Url& b);
// As above against a text; a text that is no absolute URL matches nothing.
bool same_origin(const Url& a, std::string_view b);

// application/x-www-form-urlencoded parsing: pieces split on '&', empty pieces
// skipped, name and value split at the first '=', '+' read as a space, percent
// escapes decoded, then UTF-8 decoded (no BOM handling) with replacement.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);
// Percent-decoding of bytes: "%XX" with two hex digits becomes that byte,
// anything else stays as it is. The result may be any bytes.
std::string percent_decode(std::string_view input);

}  // namespace util
