// The basic URL parser (with state overrides for the setters), the URL
// serializer, the URL API's getters and setters, and origins.
#include "util/url.h"

#include <cstddef>
#include <initializer_list>

#include "util/url_internal.h"

namespace util {
namespace {

using url_detail::EncodeSet;
using url_detail::percent_encode_byte;

// Steps of basic_parse. The setters also pass one as the state to enter at; None stands for a full
// parse and is no step itself.
enum class State {
  None,  // no state override
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Hostname,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Outside the byte range 0 to 255, so the end of input can't be taken for a character.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char lower(int c) {
  return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}

// Used to drop a redundant port and to fill in a missing one; none means that neither happens.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Steers much of the parser: under these schemes a backslash acts as a slash, and outside file an
// empty host is refused.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool includes_credentials(const Url& url) {
  return !url.username.empty() || !url.password.empty();
}

// href() writes credentials and port only next to a host, so the username, password and port
// setters leave such a URL unchanged.
bool cannot_have_credentials_or_port(const Url& url) {
  return !url.host || url.host->empty() || url.scheme == "file";
}

// Accepts "C|" as well as "C:"; the path state rewrites the first form to the second.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The pair must be a whole segment: "C|" and "C:/x" count, "C:x" doesn't.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Segments are compared without decoding, so the escaped spelling of a dot has to be listed too.
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// A relative URL takes its base's credentials, host and port.
void take_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// The basic URL parser over `url`. With a state override it answers false only
// where the URL Standard returns failure; an early "return" counts as success.
bool basic_parse(std::string_view raw, const Url* base, Url& url, State state_override) {
  // With an override, `url` is edited in place and parsing stops once the component is done;
  // without one, it runs from the scheme to the end of the input.
  const bool has_override = state_override != State::None;
  std::string_view trimmed = raw;
  // Only a whole URL is trimmed; in a setter's value the outer spaces belong to the component.
  if (!has_override) {
    while (!trimmed.empty() && is_c0_control_or_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_c0_control_or_space(trimmed.back())) trimmed.remove_suffix(1);
  }
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  for (char c : trimmed)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  // Parsing goes byte by byte from here. In well-formed UTF-8 the bytes of a multi-byte character
  // are 0x80 or above, so none of them matches an ASCII delimiter.
  const std::string input = url_detail::utf8_repair(cleaned);

  State state = has_override ? state_override : State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Signed, because a restart sets it to -1 before the loop's ++p.
  std::ptrdiff_t p = 0;
  auto at = [&](std::ptrdiff_t i) -> int {
    return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<size_t>(i)]) : kEof;
  };
  auto remaining_starts_with = [&](char ch) { return at(p + 1) == ch; };
  auto rest_from_pointer = [&]() {
    return p < n ? std::string_view(input).substr(static_cast<size_t>(p)) : std::string_view();
  };

  // There is a pass at p == n too, where c is kEof, so states can flush their buffers. A state
  // that hands its character on does --p to cancel the ++p; at the end of input this also keeps p
  // below n, so the next state still gets its pass.
  for (;; ++p) {
    const int c = at(p);
    // Taken before the state runs. States that change url.scheme and need the answer in the same
    // pass call url.is_special() again.
    const bool special = url.is_special();
    switch (state) {
      case State::None:
        return false;

      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::Scheme;
        } else if (!has_override) {
          state = State::NoScheme;
          --p;
        } else {
          return false;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          if (has_override) {
            // The setter can't switch between special and other schemes, move to file while
            // credentials or a port exist, or leave file with an empty host. These cases answer
            // true and change nothing.
            if (is_special_scheme(url.scheme) != is_special_scheme(buffer)) return true;
            if ((includes_credentials(url) || url.port) && buffer == "file") return true;
            if (url.scheme == "file" && url.host && url.host->empty()) return true;
          }
          url.scheme = buffer;
          if (has_override) {
            // A kept port may be the new scheme's default: changing https on port 80 to http drops
            // it.
            if (url.port && url.port == default_port(url.scheme)) url.port.reset();
            return true;
          }
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            // With the base's own scheme, "http:x" may still be relative; the next state decides
            // by the slashes.
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            // Skips the first slash, so the next state sees the character after it.
            ++p;
          } else {
            // As in "mailto:x", the rest is one opaque string. It lives in path[0], which the
            // opaque path state and serialize_path use, so the element must exist.
            url.opaque_path = true;
            url.path.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else if (!has_override) {
          // The text was no scheme after all, as in "a/b". Reading restarts at the first
          // character, as ++p turns -1 into 0.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        } else {
          return false;
        }
        break;

      case State::NoScheme:
        // A relative input needs a base, and a base with an opaque path accepts nothing but a
        // fragment.
        if (!base || (base->opaque_path && c != '#')) return false;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          // The '#' is consumed here, so there is no step back.
          url.fragment.emplace();
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        // One slash has already been passed, so a second one here opens an authority; otherwise
        // the path begins after the first.
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // `base` is not null here: both states that lead to this one have checked it.
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Starts from the base and then replaces what the input supplies. Empty input keeps path
          // and query, '?' replaces the query, '#' keeps both, and other text drops the query and
          // the last segment. The base's fragment is not taken.
          take_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the authority but not the base's path; url.path is still empty
          // here.
          take_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A second '@' shows that the first belonged to the credentials. In "u:p@q@h" the
          // password is first "p", then grows to "p%40q", since password_token_seen stays set.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(static_cast<unsigned char>(ch), EncodeSet::Userinfo,
                                password_token_seen ? url.password : url.username);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return false;
          // The buffered text turned out to be host and port, not credentials. Going back by its
          // length plus one for the loop's ++p lets the host state read it again from its first
          // character.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
      case State::Hostname:
        // A file host has no port and may be empty, so its setter goes through the file host
        // state.
        if (has_override && url.scheme == "file") {
          --p;
          state = State::FileHost;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          // The hostname setter refuses "h:80" whole, before the host is touched.
          if (state_override == State::Hostname) return false;
          auto host = url_detail::parse_host(buffer, !special);
          if (!host) return false;
          url.host = std::move(*host);
          buffer.clear();
          // The host setter goes on to the port as well, so "h:80" sets both; if the port then
          // fails, the new host stays.
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // The delimiter is left for the path start state.
          --p;
          if (special && buffer.empty()) return false;
          // A setter can't empty the host while credentials or a port depend on it.
          if (has_override && buffer.empty() && (includes_credentials(url) || url.port)) return false;
          auto host = url_detail::parse_host(buffer, !special);
          if (!host) return false;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
          if (has_override) return true;
        } else {
          // Colons between brackets belong to the host, so "[::1]:80" is split only at the last
          // one.
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\') || has_override) {
          // A setter takes the leading digits and ignores the rest: "8080x" sets 8080, while "x"
          // fails and leaves the port alone.
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Tested after each digit, so the value can't exceed 655359 and the sum can't
              // overflow, however long the digits run.
              if (port > 65535) return false;
            }
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<uint16_t>(port);
            buffer.clear();
            if (has_override) return true;
          }
          if (has_override) return false;
          state = State::PathStart;
          --p;
        } else {
          return false;
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest_from_pointer()))
              shorten_path(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (!has_override && is_windows_drive_letter(buffer)) {
            // The buffer stays: the path state takes it as the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host.emplace();
            if (has_override) return true;
            state = State::PathStart;
          } else {
            auto host = url_detail::parse_host(buffer, !special);
            if (!host) return false;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            if (has_override) return true;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (!has_override && c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (!has_override && c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        } else if (has_override && !url.host) {
          // Setting an empty path on a URL without a host leaves one empty segment, so the path
          // reads "/".
          url.path.emplace_back();
        }
        break;

      case State::Path:
        // Under an override '?' and '#' don't end the path but go to the encoder like other bytes,
        // so the pathname setter can't start a query.
        if (c == kEof || c == '/' || (special && c == '\\') || (!has_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A dot segment at the end leaves an empty segment behind, which keeps the final
            // slash: "/a/b/.." becomes "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Stores "C|" as "C:", the only form that shorten_path protects.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          // A moved-from string has no specified content, so it is emptied before the next
          // segment.
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          }
          if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::Path, buffer);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space before '?' or '#' is encoded so that it survives as the path's end.
          if (remaining_starts_with('?') || remaining_starts_with('#'))
            url.path[0] += "%20";
          else
            url.path[0].push_back(' ');
        } else if (c != kEof) {
          percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::C0Control, url.path[0]);
        }
        break;

      case State::Query:
        if (!url.query) url.query.emplace();
        // When set through the search setter, '#' is data and goes to the encoder.
        if (!has_override && c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          percent_encode_byte(static_cast<unsigned char>(c),
                              special ? EncodeSet::SpecialQuery : EncodeSet::Query, *url.query);
        }
        break;

      case State::Fragment:
        if (!url.fragment) url.fragment.emplace();
        if (c != kEof) percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::Fragment, *url.fragment);
        break;
    }
    // The breaks above leave only the switch. A state that consumed kEof has p == n here, which
    // ends the loop.
    if (p >= n) break;
  }
  return true;
}

// Each segment gets a leading slash, so {"a", ""} gives "/a/" and an empty path gives "".
std::string serialize_path(const Url& url) {
  if (url.opaque_path) return url.path.empty() ? std::string() : url.path[0];
  std::string out;
  for (const auto& segment : url.path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// Serializers append piece by piece: GCC 12 misreads `":" + text` as an
// overlapping copy (-Wrestrict) in optimised builds.
std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (auto p : parts) out.append(p);
  return out;
}

std::string serialize_origin(const TupleOrigin& origin) {
  std::string out = origin.scheme;
  out.append("://");
  out.append(origin.host);
  // tuple_origin fills in default ports, and they are left out again here.
  if (origin.port && origin.port != default_port(origin.scheme)) {
    out.push_back(':');
    out.append(std::to_string(*origin.port));
  }
  return out;
}

}  // namespace

// Parses into a fresh Url, so a failure leaves no half-filled result.
std::optional<Url> parse_url(std::string_view input, const Url* base) {
  Url url;
  if (!basic_parse(input, base, url, State::None)) return std::nullopt;
  return url;
}

// The base must parse on its own; if it doesn't, the answer is none even for an absolute input.
std::optional<Url> parse_url(std::string_view input, std::string_view base) {
  auto parsed_base = parse_url(base);
  if (!parsed_base) return std::nullopt;
  return parse_url(input, &*parsed_base);
}

std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out.append("//");
    if (includes_credentials(*this)) {
      out.append(username);
      if (!password.empty()) {
        out.push_back(':');
        out.append(password);
      }
      out.push_back('@');
    }
    out.append(*host);
    if (port) {
      out.push_back(':');
      out.append(std::to_string(*port));
    }
  }
  // Without a host, the path {"", "x"} would be written "//x" and read back as host "x"; the "/."
  // in front prevents that.
  if (!host && !opaque_path && path.size() > 1 && path[0].empty()) out.append("/.");
  out.append(serialize_path(*this));
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  if (fragment) {
    out.push_back('#');
    out.append(*fragment);
  }
  return out;
}

// URLs without a tuple origin, such as file URLs, share the text "null", so equal texts don't
// prove the same origin; same_origin does the comparison.
std::string Url::origin() const {
  auto tuple = tuple_origin(*this);
  return tuple ? serialize_origin(*tuple) : "null";
}

std::string Url::protocol() const {
  return concat({scheme, ":"});
}

std::string Url::host_str() const {
  if (!host) return "";
  if (!port) return *host;
  return concat({*host, ":", std::to_string(*port)});
}

// A null host and an empty one look alike here.
std::string Url::hostname() const {
  return host.value_or("");
}

std::string Url::port_str() const {
  return port ? std::to_string(*port) : "";
}

std::string Url::pathname() const {
  return serialize_path(*this);
}

// An empty query gives "" just like a missing one, although href() still writes its '?'.
std::string Url::search() const {
  return (query && !query->empty()) ? concat({"?", *query}) : std::string();
}

std::string Url::hash() const {
  return (fragment && !fragment->empty()) ? concat({"#", *fragment}) : std::string();
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::optional<uint16_t> Url::effective_port() const {
  return port ? port : default_port(scheme);
}

// Takes absolute URLs only, and replaces the object only after a successful parse.
bool Url::set_href(std::string_view value) {
  auto parsed = parse_url(value);
  if (!parsed) return false;
  *this = std::move(*parsed);
  return true;
}

// The added colon ends the scheme. Parsing stops at the first colon, so "https" and "https:x" act
// alike.
void Url::set_protocol(std::string_view value) {
  std::string input(value);
  input.push_back(':');
  basic_parse(input, nullptr, *this, State::SchemeStart);
}

// Encodes the whole value without running the parser, so a separator in it can't spill into
// another component.
void Url::set_username(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return;
  username = url_detail::percent_encode(url_detail::utf8_repair(value), EncodeSet::Userinfo);
}

void Url::set_password(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return;
  password = url_detail::percent_encode(url_detail::utf8_repair(value), EncodeSet::Userinfo);
}

void Url::set_host(std::string_view value) {
  if (opaque_path) return;
  basic_parse(value, nullptr, *this, State::Host);
}

void Url::set_hostname(std::string_view value) {
  if (opaque_path) return;
  basic_parse(value, nullptr, *this, State::Hostname);
}

void Url::set_port(std::string_view value) {
  if (cannot_have_credentials_or_port(*this)) return;
  // Handled here because the port state treats an empty value as a failure and would keep the old
  // port.
  if (value.empty()) {
    port.reset();
    return;
  }
  basic_parse(value, nullptr, *this, State::Port);
}

void Url::set_pathname(std::string_view value) {
  if (opaque_path) return;
  // The parser appends segments, so the old ones must go first.
  path.clear();
  basic_parse(value, nullptr, *this, State::PathStart);
}

void Url::set_search(std::string_view value) {
  if (value.empty()) {
    query.reset();
    return;
  }
  // Drops one leading '?' only. A lone "?" therefore leaves a query that is present but empty,
  // whereas "" removes it.
  if (value.front() == '?') value.remove_prefix(1);
  // Clears the old text, since the query state appends.
  query.emplace();
  basic_parse(value, nullptr, *this, State::Query);
}

void Url::set_hash(std::string_view value) {
  if (value.empty()) {
    fragment.reset();
    return;
  }
  if (value.front() == '#') value.remove_prefix(1);
  // As with the query, the parser appends to what is there.
  fragment.emplace();
  basic_parse(value, nullptr, *this, State::Fragment);
}

std::optional<TupleOrigin> tuple_origin(const Url& url) {
  if (url.scheme == "blob") {
    // The file origin is opaque here, so only http(s) inner URLs give a tuple.
    auto inner = parse_url(serialize_path(url));
    // The scheme test limits the recursion to one level, as an inner blob URL gives none.
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return tuple_origin(*inner);
    return std::nullopt;
  }
  if (url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss" ||
      url.scheme == "ftp") {
    if (!url.host) return std::nullopt;
    // Stores the effective port, so a URL that leaves out its default port equals one that spells
    // it out.
    return TupleOrigin{url.scheme, *url.host, url.effective_port()};
  }
  return std::nullopt;
}

// A URL without a tuple origin matches nothing, not even itself: two equal file URLs answer false.
bool same_origin(const Url& a, const Url& b) {
  auto origin_a = tuple_origin(a);
  auto origin_b = tuple_origin(b);
  return origin_a && origin_b && *origin_a == *origin_b;
}

// Text that doesn't parse as an absolute URL counts as a different origin.
bool same_origin(const Url& a, std::string_view b) {
  auto parsed = parse_url(b);
  return parsed && same_origin(a, *parsed);
}

}  // namespace util
