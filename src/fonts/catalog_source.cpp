/*
 * Builds the font catalog text from a JSON source description and checks a finished catalog
 * against the same rules. read_catalog_source turns the description into a CatalogSource, and
 * generate_font_catalog writes its entries, with placeholders where a host, revision or digest is
 * not known. check_font_catalog works on the text alone: first its bytes and layout, then each
 * entry, with contradictions collected as faults and placeholders or absent packs as missing data.
 * Both directions share to_catalog_text, classic_pack_id and percent_encode, so a change to one of
 * these changes what is written and what is accepted together.
 */
#include "fonts/catalog_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "util/json.h"
#include "util/sha256.h"

namespace fonts {
namespace {

using util::Json;
using util::Result;

// The order counts as well as the names: the checker compares an entry's keys with this list in
// sequence, and the generator assigns them in the same sequence.
constexpr std::array<std::string_view, 12> kPanoramaKeys{"id",       "name",      "family",  "format",
                                                         "category", "url",       "sha256",  "licenseUrl",
                                                         "license",  "sourceUrl", "preview", "bytes"};
constexpr std::array<std::string_view, 12> kClassicKeys{"id",       "name",      "family",      "format",
                                                        "category", "url",       "sha256",      "licenseUrl",
                                                        "license",  "sourceUrl", "examplesUrl", "thumbnail"};
// These apply to Panorama entries; a classic entry has the fixed category "Classic HUD".
constexpr std::array<std::string_view, 6> kCategories{"Condensed", "Monospace",  "Display",
                                                      "Stencil",   "Sans serif", "Slab serif"};

// Upper-case digits are refused, so that one digest or revision has a single spelling and can be
// compared as text.
bool is_lower_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string or_placeholder(const std::optional<std::string>& v, std::string_view placeholder) {
  return v ? *v : std::string(placeholder);
}

// Gives the id expected for a Panorama name: "Bebas Neue" becomes "bebasneue". It changes ASCII
// letters and drops spaces, and leaves other bytes alone.
std::string lower_without_spaces(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nothing for a malformed escape instead of keeping it as text. "%20" gives the digits 2
// and 0, so 2 * 16 + 0 = 32, a space.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: in "ab%4" the sign is at index 2, and 2 + 2 reaches
    // the size 4, so the escape is cut off and refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step moves past the percent sign.
    i += 2;
  }
  return out;
}

// "https://{host}{path}" split; none when the text does not have that form.
struct HttpsUrl {
  std::string host, path;
};
std::optional<HttpsUrl> split_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const size_t slash = url.find('/');
  // The host must not be empty and a slash must follow it. The returned path keeps that slash, so
  // the comparisons in the checker start with one.
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  return HttpsUrl{std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

// The one definition of the catalog's layout: two-space indentation, non-ASCII characters written
// as escapes, CR LF line ends and a final line break. A line break inside a JSON string is written
// as an escape, so the line feeds found here are those of the layout.
std::string to_catalog_text(const Json& array) {
  std::string pretty = array.dump(2, ' ', true);
  std::string out;
  out.reserve(pretty.size() + pretty.size() / 16);
  for (char c : pretty) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  out.append("\r\n");
  return out;
}

// One host (or revision) shared by every entry of a kind; the placeholder
// counts as missing data, not as a fault.
class Shared {
 public:
  Shared(std::string what, std::string_view placeholder)
      : what_(std::move(what)), placeholder_(placeholder) {}
  // The first value seen becomes the reference for the later ones. With the hosts a, b, b, the
  // second entry adds a fault and the third stays silent, so one wrong first entry does not fill
  // the report. A placeholder followed by a real value is a difference too.
  void see(const std::string& value, CatalogReport& report) {
    if (!value_) {
      value_ = value;
      if (value == placeholder_) report.missing.push_back(what_);
    } else if (*value_ != value && !reported_) {
      report.faults.push_back(
          fmt::format("the {} differs between entries ({} and {})", what_, *value_, value));
      reported_ = true;
    }
  }

 private:
  std::string what_;
  // A view, not a copy: the text passed to the constructor has to outlive the object.
  std::string_view placeholder_;
  std::optional<std::string> value_;
  bool reported_ = false;
};

}  // namespace

// The order is part of the data, because the checker compares the nth Panorama entry with the nth
// row. Each id must equal its name in lower case without spaces, and the size must be that of the
// listed file. The last field, the digest, is left empty here.
const std::vector<CatalogSource::Panorama>& panorama_table() {
  static const std::vector<CatalogSource::Panorama> table = {
      {"bebasneue", "Bebas Neue", "Condensed", "BebasNeue-Regular.ttf", 61400, {}},
      {"rajdhani", "Rajdhani", "Condensed", "Rajdhani-Medium.ttf", 384348, {}},
      {"sharetechmono", "Share Tech Mono", "Monospace", "ShareTechMono-Regular.ttf", 43272, {}},
      {"audiowide", "Audiowide", "Display", "Audiowide-Regular.ttf", 69916, {}},
      {"blackopsone", "Black Ops One", "Stencil", "BlackOpsOne-Regular.ttf", 166532, {}},
      {"bungee", "Bungee", "Display", "Bungee-Regular.ttf", 118996, {}},
      {"creepster", "Creepster", "Display", "Creepster-Regular.ttf", 62724, {}},
      {"daysone", "Days One", "Sans serif", "DaysOne-Regular.ttf", 65580, {}},
      {"electrolize", "Electrolize", "Display", "Electrolize-Regular.ttf", 55712, {}},
      {"iceland", "Iceland", "Display", "Iceland-Regular.ttf", 47632, {}},
      {"michroma", "Michroma", "Display", "Michroma-Regular.ttf", 64344, {}},
      {"monoton", "Monoton", "Display", "Monoton-Regular.ttf", 51604, {}},
      {"russoone", "Russo One", "Sans serif", "RussoOne-Regular.ttf", 39124, {}},
      {"sairastencilone", "Saira Stencil One", "Stencil", "SairaStencilOne-Regular.ttf", 109944, {}},
      {"squadaone", "Squada One", "Condensed", "SquadaOne-Regular.ttf", 19072, {}},
      {"staatliches", "Staatliches", "Condensed", "Staatliches-Regular.ttf", 63316, {}},
      {"tradewinds", "Trade Winds", "Display", "TradeWinds-Regular.ttf", 85380, {}},
      {"vt323", "VT323", "Monospace", "VT323-Regular.ttf", 153116, {}},
      {"wallpoet", "Wallpoet", "Display", "Wallpoet-Regular.ttf", 39904, {}},
      {"righteous", "Righteous", "Display", "Righteous-Regular.ttf", 43104, {}},
      {"quantico", "Quantico", "Sans serif", "Quantico-Regular.ttf", 20940, {}},
      {"kellyslab", "Kelly Slab", "Slab serif", "KellySlab-Regular.ttf", 77816, {}},
      {"changaone", "Changa One", "Display", "ChangaOne-Regular.ttf", 22736, {}},
      {"bangers", "Bangers", "Display", "Bangers-Regular.ttf", 93148, {}},
      {"aldrich", "Aldrich", "Display", "Aldrich-Regular.ttf", 56548, {}},
  };
  return table;
}

// Leaves the unreserved characters of a URL as they are and writes each other byte as a percent
// sign and two upper-case digits. A space, 0x20, becomes "%20"; a two-byte UTF-8 character becomes
// two escapes.
std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the conversion to unsigned, a byte from 0x80 up could be negative where char is
    // signed, and the shift below would give an index outside `digits`.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// The id depends on the exact bytes of the name, so correcting a name, even its case, gives the
// pack a new id. The result has 20 characters, 8 of prefix and 12 of digest.
std::string classic_pack_id(std::string_view name) {
  return "classic-" + util::sha256_hex(name).substr(0, 12);
}

// Stops at the first thing of the wrong shape and says what it was. It checks types, not meaning:
// a digest of the wrong length passes here and is reported by check_font_catalog in the generated
// text.
Result<CatalogSource> read_catalog_source(std::string_view json) {
  auto fault = [](std::string why) { return util::fail(util::ErrorCode::invalid, std::move(why)); };
  Json v = MAVREN_TRY(util::parse_json_strict(json));
  if (!v.is_object()) return fault("the catalog source is not an object");
  // Absent and null mean the same, a value not known yet, and leave the optional empty so that the
  // generator puts its placeholder there. Any other type is an error.
  auto opt_string = [&](const char* key) -> Result<std::optional<std::string>> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fault(fmt::format("`{}` is not a string or null", key));
    return std::optional<std::string>(it->get<std::string>());
  };
  CatalogSource s;
  s.revision = MAVREN_TRY(opt_string("revision"));
  s.raw_file_host = MAVREN_TRY(opt_string("rawFileHost"));
  s.repository_host = MAVREN_TRY(opt_string("repositoryHost"));
  s.classic_site = MAVREN_TRY(opt_string("classicFontSite"));
  auto str = [&](const Json& e, const char* key) -> Result<std::string> {
    auto it = e.find(key);
    if (it == e.end() || !it->is_string()) return fault(fmt::format("an entry's `{}` is not a string", key));
    return it->get<std::string>();
  };
  auto opt_entry_string = [&](const Json& e, const char* key) -> Result<std::optional<std::string>> {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fault(fmt::format("an entry's `{}` is not a string or null", key));
    return std::optional<std::string>(it->get<std::string>());
  };
  // Both arrays must be present, but either may be empty.
  const auto pano = v.find("panorama");
  if (pano == v.end() || !pano->is_array()) return fault("`panorama` is not an array");
  for (const Json& e : *pano) {
    if (!e.is_object()) return fault("a Panorama entry is not an object");
    CatalogSource::Panorama p;
    p.id = MAVREN_TRY(str(e, "id"));
    p.name = MAVREN_TRY(str(e, "name"));
    p.category = MAVREN_TRY(str(e, "category"));
    p.file = MAVREN_TRY(str(e, "file"));
    auto bytes = e.find("bytes");
    // A negative or fractional number is not an unsigned JSON integer, so it is refused here
    // before the conversion.
    if (bytes == e.end() || !bytes->is_number_unsigned())
      return fault("a Panorama entry's `bytes` is not a size");
    p.bytes = bytes->get<uint64_t>();
    auto sha = e.find("sha256");
    if (sha != e.end() && !sha->is_null()) {
      if (!sha->is_string()) return fault("a Panorama entry's `sha256` is not a string or null");
      p.sha256 = sha->get<std::string>();
    }
    s.panorama.push_back(std::move(p));
  }
  const auto classic = v.find("classic");
  if (classic == v.end() || !classic->is_array()) return fault("`classic` is not an array");
  for (const Json& e : *classic) {
    if (!e.is_object()) return fault("a classic entry is not an object");
    CatalogSource::Classic c;
    c.name = MAVREN_TRY(str(e, "name"));
    c.examples_url = MAVREN_TRY(opt_entry_string(e, "examplesUrl"));
    c.thumbnail = MAVREN_TRY(opt_entry_string(e, "thumbnail"));
    s.classic.push_back(std::move(c));
  }
  return s;
}

// Missing values do not stop the generation: the placeholder takes their place, and the entry
// keeps the full set of keys that the checker expects. Panorama packs come first, then classic
// ones, each in the order of the source.
std::string generate_font_catalog(const CatalogSource& source) {
  const std::string revision = or_placeholder(source.revision, kMissingRevision);
  const std::string raw = or_placeholder(source.raw_file_host, kMissingRawFileHost);
  const std::string web = or_placeholder(source.repository_host, kMissingRepositoryHost);
  const std::string site = or_placeholder(source.classic_site, kMissingClassicSite);
  Json out = Json::array();
  for (const auto& p : source.panorama) {
    // The font file and its licence text share this folder. For the id "vt323" its path is
    // "/google/fonts/<revision>/ofl/vt323/", and the checker takes the same path apart again to
    // recover the revision.
    const std::string folder = fmt::format("https://{}/google/fonts/{}/ofl/{}/", raw, revision, p.id);
    Json e = Json::object();
    e["id"] = p.id;
    e["name"] = p.name;
    e["family"] = p.name;
    e["format"] = "panorama";
    e["category"] = p.category;
    e["url"] = folder + p.file;
    // A digest that is not known is replaced by a placeholder, which the checker counts as missing
    // instead of reporting a malformed value.
    e["sha256"] = or_placeholder(p.sha256, kMissingSha256);
    e["licenseUrl"] = folder + "OFL.txt";
    e["license"] = "OFL-1.1";
    e["sourceUrl"] = fmt::format("https://{}/google/fonts/tree/{}/ofl/{}", web, revision, p.id);
    e["preview"] = fmt::format("/fonts/game/{}.ttf", p.id);
    e["bytes"] = p.bytes;
    out.push_back(std::move(e));
  }
  for (const auto& c : source.classic) {
    Json e = Json::object();
    e["id"] = classic_pack_id(c.name);
    e["name"] = c.name;
    e["family"] = "";
    e["format"] = "classic";
    e["category"] = "Classic HUD";
    e["url"] = fmt::format("https://{}/downloads/{}.zip", site, percent_encode(c.name));
    // Classic entries carry no digest; the checker insists on the empty value.
    e["sha256"] = "";
    e["licenseUrl"] = fmt::format("https://{}/", site);
    e["license"] = "See publisher";
    e["sourceUrl"] = fmt::format("https://{}/", site);
    // Without an address in the source, one is formed from a placeholder host and the encoded
    // name. It still has the form of an https address, so the checker reports the host as missing
    // and not the address as wrong.
    e["examplesUrl"] =
        c.examples_url.value_or(fmt::format("https://{}/{}", kMissingAlbumHost, percent_encode(c.name)));
    e["thumbnail"] =
        c.thumbnail.value_or(fmt::format("https://{}/_{}.jpg", kMissingImageHost, percent_encode(c.name)));
    out.push_back(std::move(e));
  }
  return to_catalog_text(out);
}

// Collects as many findings as it can in one run. It returns early only when the text is not JSON
// or not an array, as there are no entries to look at then.
CatalogReport check_font_catalog(std::string_view text) {
  CatalogReport r;
  auto fault = [&](std::string why) { r.faults.push_back(std::move(why)); };
  // Stops at the first offending byte, since a file with the wrong line ends would otherwise give
  // one fault per line. The test for index 0 keeps the look at the previous byte inside the text.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      fault(fmt::format("a byte that is not ASCII at offset {}", i));
      break;
    }
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) {
      fault(fmt::format("a line that does not end with CR LF at offset {}", i));
      break;
    }
  }
  auto parsed = util::parse_json_strict(text);
  if (!parsed) {
    fault("the catalog is not JSON: " + parsed.error().message);
    return r;
  }
  const Json& v = *parsed;
  if (!v.is_array()) {
    fault("the catalog is not a JSON array");
    return r;
  }
  std::string trimmed(text);
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  // Writing the parsed value out again and comparing the texts finds deviations in spacing,
  // escapes or line ends without a rule for each. Line breaks at the end are left out on both
  // sides, the two bytes removed here being the CR LF that to_catalog_text adds, so their number
  // does not matter.
  std::string canonical = to_catalog_text(v);
  canonical.resize(canonical.size() - 2);
  if (trimmed != canonical) fault("the catalog is not pretty-printed with two-space indentation");

  // The first argument is used word for word in the report, both for a missing value and for a
  // difference.
  Shared revision("repository revision", kMissingRevision), raw("raw-file host", kMissingRawFileHost),
      web("repository web host", kMissingRepositoryHost), site("classic font site", kMissingClassicSite),
      album("image host of the example albums", kMissingAlbumHost),
      image("image host of the thumbnails", kMissingImageHost);
  std::set<std::string> ids;
  size_t panorama = 0, classic = 0, missing_digests = 0;
  const auto& table = panorama_table();
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& e = v[i];
    const std::string where = fmt::format("entry {}", i);
    if (!e.is_object()) {
      fault(where + " is not an object");
      continue;
    }
    // Whatever is not marked as classic is held to the Panorama rules, so an unknown format is
    // still examined and reported further down.
    const bool is_classic = e.contains("format") && e["format"] == "classic";
    const auto& keys = is_classic ? kClassicKeys : kPanoramaKeys;
    std::vector<std::string> got;
    for (const auto& [k, _] : e.items()) got.push_back(k);
    // Names, number and order must all agree. An entry that fails is skipped, because the lookups
    // below use operator[] on a constant object, which requires the key to exist.
    if (got != std::vector<std::string>(keys.begin(), keys.end())) {
      fault(
          fmt::format("{} has the keys {} instead of {}", where, fmt::join(got, ","), fmt::join(keys, ",")));
      continue;
    }
    bool typed = true;
    for (const auto& k : keys)
      if (k != "bytes" && !e[std::string(k)].is_string()) typed = false;
    // Everything except `bytes` is a string. The types are settled here so that the conversions
    // below cannot fail on a wrong one.
    if (!typed || (!is_classic && !e["bytes"].is_number_unsigned())) {
      fault(where + " has a value of the wrong type");
      continue;
    }
    auto s = [&](const char* k) { return e[k].get<std::string>(); };
    const std::string id = s("id"), name = s("name");
    const std::string at = fmt::format("{} ({})", where, id);
    if (!ids.insert(id).second) fault(fmt::format("the id {} is given twice", id));
    if (!is_classic) {
      if (s("format") != "panorama") fault(at + ": format is neither panorama nor classic");
      if (classic > 0) fault(at + ": a Panorama entry after the classic entries");
      // The position among the Panorama entries that came this far, not the index in the array. An
      // entry added or skipped in the middle shifts the later ones against the table, so one such
      // change can produce a fault for each entry after it.
      const size_t n = panorama++;
      if (n < table.size()) {
        const auto& want = table[n];
        if (id != want.id || name != want.name || s("category") != want.category ||
            e["bytes"].get<uint64_t>() != want.bytes)
          fault(fmt::format("{}: differs from the listed pack {} ({}, {}, {} bytes)", at, want.id, want.name,
                            want.category, want.bytes));
      }
      if (id != lower_without_spaces(name)) fault(at + ": the id is not the lower-case name without spaces");
      if (s("family") != name) fault(at + ": family differs from name");
      if (std::find(kCategories.begin(), kCategories.end(), s("category")) == kCategories.end())
        fault(at + ": unknown category " + s("category"));
      const std::string sha = s("sha256");
      // Counted here and reported as one line after the loop, to keep a catalog without digests
      // from giving a line per font.
      if (sha == kMissingSha256)
        ++missing_digests;
      else if (!is_lower_hex(sha, 64))
        fault(at + ": sha256 is not 64 lower-case hexadecimal digits");
      if (s("license") != "OFL-1.1") fault(at + ": license is not OFL-1.1");
      if (s("preview") != fmt::format("/fonts/game/{}.ttf", id))
        fault(at + ": preview is not /fonts/game/<id>.ttf");
      auto url = split_https(s("url"));
      const std::string prefix = "/google/fonts/";
      // Declared outside the branch because the check of sourceUrl needs it. It stays empty when
      // the url does not have the expected form.
      std::string rev;
      if (!url || !url->path.starts_with(prefix)) {
        fault(at + ": url is not https://<host>/google/fonts/<revision>/ofl/<id>/<file>");
      } else {
        // For "/google/fonts/R/ofl/vt323/VT323-Regular.ttf" the rest is
        // "R/ofl/vt323/VT323-Regular.ttf", the revision "R", the tail
        // "/ofl/vt323/VT323-Regular.ttf" and the file "VT323-Regular.ttf".
        const std::string rest = url->path.substr(prefix.size());
        rev = rest.substr(0, rest.find('/'));
        const std::string tail = rest.substr(rev.size());
        const std::string folder = "/ofl/" + id + "/";
        // An empty result stands for a tail in another folder as well as for a missing file name;
        // the test below reports both alike.
        const std::string file = tail.starts_with(folder) ? tail.substr(folder.size()) : "";
        if (file.empty() || file.find('/') != std::string::npos || file == "OFL.txt" ||
            (n < table.size() && file != table[n].file))
          fault(at + ": url does not name the pack's font file in ofl/<id>/");
        if (rev != kMissingRevision && !is_lower_hex(rev, 40))
          fault(at + ": the revision is not 40 lower-case hexadecimal digits");
        raw.see(url->host, r);
        revision.see(rev, r);
        // Rebuilt from the parts of the font's own url, so the licence must come from the same
        // host, revision and folder as the font.
        if (s("licenseUrl") != fmt::format("https://{}/google/fonts/{}/ofl/{}/OFL.txt", url->host, rev, id))
          fault(at + ": licenseUrl is not OFL.txt beside the font file");
      }
      auto source = split_https(s("sourceUrl"));
      if (!source || source->path != fmt::format("/google/fonts/tree/{}/ofl/{}", rev, id))
        fault(at + ": sourceUrl is not https://<host>/google/fonts/tree/<revision>/ofl/<id>");
      else
        web.see(source->host, r);
    } else {
      // The post-increment makes this true for the first classic entry alone, when the Panorama
      // part should be complete. A catalog without classic entries is covered after the loop, so a
      // wrong count is reported once.
      if (classic++ == 0 && panorama != kPanoramaPacks)
        fault(fmt::format("{} Panorama entries before the classic ones instead of {}", panorama,
                          kPanoramaPacks));
      if (id != classic_pack_id(name))
        fault(at + ": the id is not classic- and the first 12 digits of the SHA-256 of the name");
      if (!s("family").empty()) fault(at + ": family is not empty");
      if (s("category") != "Classic HUD") fault(at + ": category is not Classic HUD");
      if (!s("sha256").empty()) fault(at + ": sha256 is not empty");
      if (s("license") != "See publisher") fault(at + ": license is not See publisher");
      auto url = split_https(s("url"));
      // The name is encoded the same way as in the generator and compared as text; another valid
      // encoding of the same name, such as lower-case digits, is a fault here.
      if (!url || url->path != "/downloads/" + percent_encode(name) + ".zip") {
        fault(at + ": url is not https://<site>/downloads/<percent-encoded name>.zip");
      } else {
        site.see(url->host, r);
        const std::string root = fmt::format("https://{}/", url->host);
        if (s("licenseUrl") != root || s("sourceUrl") != root)
          fault(at + ": licenseUrl and sourceUrl are not the site's root page");
      }
      auto examples = split_https(s("examplesUrl"));
      // A path of one character is just the slash, so the address would name no album.
      if (!examples || examples->path.size() < 2)
        fault(at + ": examplesUrl is not an https address");
      else
        album.see(examples->host, r);
      auto thumb = split_https(s("thumbnail"));
      std::optional<std::string> last;
      // The last path segment is decoded before the comparison, so here the way the name was
      // encoded does not matter: "_A%20B.jpg" fits the name "A B". The path begins with a slash,
      // so the search from the end finds one.
      if (thumb) last = percent_decode(thumb->path.substr(thumb->path.rfind('/') + 1));
      if (!thumb || !last || *last != "_" + name + ".jpg")
        fault(at + ": thumbnail is not an https address of _<name>.jpg");
      else
        image.see(thumb->host, r);
    }
  }
  // Without a classic entry the count inside the loop was not tested; with one it was, and testing
  // it again would repeat the fault.
  if (panorama != kPanoramaPacks && classic == 0)
    fault(fmt::format("{} Panorama entries instead of {}", panorama, kPanoramaPacks));
  if (missing_digests > 0)
    r.missing.push_back(
        fmt::format("the SHA-256 of {} of the {} Panorama font files", missing_digests, panorama));
  // No classic entry means that `site` saw no value and could not report its placeholder, so the
  // gap is recorded here.
  if (classic == 0) r.missing.push_back("classic font site");
  // Too few classic packs count as data still to come, too many as a fault. The comparison also
  // keeps the unsigned subtraction from going below zero.
  if (classic < kClassicPacks)
    r.missing.push_back(fmt::format("{} of the {} classic packs (the catalog has {})",
                                    kClassicPacks - classic, kClassicPacks, classic));
  else if (classic > kClassicPacks)
    fault(fmt::format("{} classic entries instead of {}", classic, kClassicPacks));
  return r;
}

}  // namespace fonts
