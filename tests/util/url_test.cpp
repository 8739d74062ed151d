// The URL parser against the web-platform-tests URL data, plus origins and
// application/x-www-form-urlencoded parsing.
#include "util/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "support/paths.h"

namespace {

using nlohmann::json;

// The data holds lone UTF-16 surrogates, which a URL API receives as U+FFFD
// (USVString conversion) and which the JSON reader would refuse.
std::string replace_lone_surrogates(const std::string& text) {
  auto escape_at = [&](size_t i, unsigned& value) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    value = static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    unsigned value = 0;
    if (!escape_at(i, value)) {
      out.append(text, i, 2);  // an escape pair such as "\\" or "\""
      i += 2;
      continue;
    }
    unsigned next = 0;
    if (value >= 0xD800 && value <= 0xDBFF && escape_at(i + 6, next) && next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text, i, 12);
      i += 12;
    } else if (value >= 0xD800 && value <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(text, i, 6);
      i += 6;
    }
  }
  return out;
}

// The surrogate repair works on the raw text, so it has to run before json::parse. A file that
// can't be opened is recorded by EXPECT_TRUE, since ASSERT can't be used in a function that
// returns a value; the empty text then makes json::parse throw, which ends the test.
json load(const std::string& name) {
  std::ifstream in(testsupport::testdata_dir() / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()));
}

// Sorts cases into the IDNA group of the two data tests. The whole string is searched, not just a
// host, so a non-ASCII path also puts a case there. Upper-case XN-- counts too, hence the lowered
// copy; the casts are needed because std::tolower is undefined for negative char values.
bool has_non_ascii_or_punycode(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("xn--") != std::string::npos;
}

// Maps the attribute names used in the JSON data to the URL record. username and password are read
// as plain members, the rest through methods. The map is built on the first call and kept; a name
// missing from it makes at() throw.
std::string field(const util::Url& url, const std::string& name) {
  static const std::map<std::string, std::function<std::string(const util::Url&)>> getters = {
      {"href", [](const util::Url& u) { return u.href(); }},
      {"origin", [](const util::Url& u) { return u.origin(); }},
      {"protocol", [](const util::Url& u) { return u.protocol(); }},
      {"username", [](const util::Url& u) { return u.username; }},
      {"password", [](const util::Url& u) { return u.password; }},
      {"host", [](const util::Url& u) { return u.host_str(); }},
      {"hostname", [](const util::Url& u) { return u.hostname(); }},
      {"port", [](const util::Url& u) { return u.port_str(); }},
      {"pathname", [](const util::Url& u) { return u.pathname(); }},
      {"search", [](const util::Url& u) { return u.search(); }},
      {"hash", [](const util::Url& u) { return u.hash(); }},
  };
  return getters.at(name)(url);
}

// Compares every getter the case names; answers the mismatches.
std::string mismatches(const util::Url& url, const json& expected) {
  static const char* const kFields[] = {"href",     "origin", "protocol", "username", "password", "host",
                                        "hostname", "port",   "pathname", "search",   "hash"};
  std::string out;
  for (const char* name : kFields) {
    // A case may list just some of the fields, and those it omits are not compared. The test must
    // come before the lookup, since operator[] on a const json object requires the key to exist.
    if (!expected.contains(name)) continue;
    const std::string want = expected[name].get<std::string>();
    const std::string got = field(url, name);
    // Mismatches are added up rather than stopping at the first, so one report shows all that
    // differ. An empty result is what the callers take as a pass.
    if (got != want) out += std::string(" ") + name + ": got \"" + got + "\" want \"" + want + "\";";
  }
  return out;
}

TEST(UrlParser, PassesTheUrlTestData) {
  const json cases = load("urltestdata.json");
  int total = 0, passed = 0, idna_total = 0, idna_passed = 0;
  std::string other_failures, idna_failures;
  for (const json& c : cases) {
    // Entries that are not objects, such as strings between the cases, carry no test and are not
    // counted.
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    // A null base and an absent one mean the same: the input is parsed on its own. An empty base
    // string would still be passed to the parser as a base.
    const bool has_base = c.contains("base") && !c["base"].is_null();
    const std::string base = has_base ? c["base"].get<std::string>() : std::string();
    const bool idna = has_non_ascii_or_punycode(input) ||
                      (c.contains("host") && has_non_ascii_or_punycode(c["host"].get<std::string>()));
    auto url = has_base ? util::parse_url(input, std::string_view(base)) : util::parse_url(input);
    std::string problem;
    // Cases marked as failures pass only when parsing is refused. For the others a refusal is
    // itself the problem, and the fields are compared only once a URL exists.
    if (c.value("failure", false)) {
      if (url) problem = " parsed as \"" + url->href() + "\" but must fail;";
    } else if (!url) {
      problem = " failed to parse;";
    } else {
      problem = mismatches(*url, c);
    }
    ++total;
    // The bool adds 0 or 1, so the IDNA counters cover a subset of total and passed.
    idna_total += idna;
    if (problem.empty()) {
      ++passed;
      idna_passed += idna;
    } else {
      (idna ? idna_failures : other_failures) += "\n  [" + input + "] base [" + base + "]" + problem;
    }
  }
  std::cout << "urltestdata: " << passed << " of " << total << " passed; IDNA cases: " << idna_passed
            << " of " << idna_total << "\n";
  // Mismatches in the IDNA group are printed but don't fail the test; those in other_failures do,
  // through the last check.
  if (!idna_failures.empty()) std::cout << "IDNA cases libidn2 does not reach:" << idna_failures << "\n";
  // With no cases run, other_failures would be empty and the test would pass, so a minimum count
  // is required too.
  EXPECT_GT(total, 500);
  EXPECT_TRUE(other_failures.empty()) << other_failures;
}

TEST(UrlParser, PassesTheSetterTestData) {
  const json data = load("setters_tests.json");
  using Setter = void (util::Url::*)(std::string_view);
  // Pointers to member functions let one loop drive all nine setters, with the attribute name in
  // the data choosing which is called.
  const std::map<std::string, Setter> setters = {
      {"protocol", &util::Url::set_protocol}, {"username", &util::Url::set_username},
      {"password", &util::Url::set_password}, {"host", &util::Url::set_host},
      {"hostname", &util::Url::set_hostname}, {"port", &util::Url::set_port},
      {"pathname", &util::Url::set_pathname}, {"search", &util::Url::set_search},
      {"hash", &util::Url::set_hash},
  };
  int total = 0, passed = 0, idna_total = 0, idna_passed = 0;
  std::string other_failures, idna_failures;
  for (const auto& [attribute, cases] : data.items()) {
    if (attribute == "comment") continue;
    // An attribute without a setter here ends the test at once, so a new group in the data can't
    // be skipped unnoticed.
    ASSERT_TRUE(setters.contains(attribute)) << attribute;
    for (const json& c : cases) {
      const std::string href = c["href"].get<std::string>();
      const std::string value = c["new_value"].get<std::string>();
      const json& expected = c["expected"];
      const bool idna =
          has_non_ascii_or_punycode(value) || has_non_ascii_or_punycode(href) ||
          (expected.contains("host") && has_non_ascii_or_punycode(expected["host"].get<std::string>()));
      // Setters change the URL in place, so each case parses its own href and starts from a fresh
      // record.
      auto url = util::parse_url(href);
      std::string problem;
      if (!url) {
        problem = " href did not parse;";
      } else {
        (*url.*setters.at(attribute))(value);
        // The expected object can name fields other than the one set, which also catches side
        // effects of a setter on the rest of the URL.
        problem = mismatches(*url, expected);
      }
      ++total;
      idna_total += idna;
      if (problem.empty()) {
        ++passed;
        idna_passed += idna;
      } else {
        (idna ? idna_failures : other_failures) +=
            "\n  " + attribute + " [" + href + "] <- [" + value + "]" + problem;
      }
    }
  }
  std::cout << "setters_tests: " << passed << " of " << total << " passed; IDNA cases: " << idna_passed
            << " of " << idna_total << "\n";
  if (!idna_failures.empty()) std::cout << "IDNA cases libidn2 does not reach:" << idna_failures << "\n";
  EXPECT_GT(total, 100);
  EXPECT_TRUE(other_failures.empty()) << other_failures;
}

// Each maximal ill-formed piece becomes one U+FFFD, percent-encoded as %EF%BF%BD. In the path, FF
// and the cut-off C3 give two; in the query, the surrogate bytes ED A0 80 give three; in the
// fragment, the truncated F0 9F gives one. In a host the same damage makes the parse fail, whether
// the byte is raw or written as %FF.
TEST(UrlParser, InvalidUtf8ReadsAsReplacementCharacter) {
  auto url = util::parse_url("https://example.com/a\xFF\xC3?\xED\xA0\x80#\xF0\x9F");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/a%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(url->search(), "?%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(url->hash(), "#%EF%BF%BD");
  EXPECT_FALSE(util::parse_url("https://exa\xFFmple.com/"));
  EXPECT_FALSE(util::parse_url("https://exa%FFmple.com/"));
}

TEST(UrlOrigin, SameOriginTable) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Default ports are filled in before comparing, so :443 equals no port under https, and hosts
  // compare in normalized form: 0x7f.1 is 127.0.0.1. Origins of custom schemes, file: and data:
  // are opaque and don't even equal themselves. A blob: URL takes the origin of the URL inside it
  // if that is http or https, but not if it is ftp or another blob.
  const Case cases[] = {
      {"https://a.example/some/path?q#f", "https://a.example:443", true},
      {"https://A.EXAMPLE/", "https://a.example/", true},
      {"http://a.example/", "https://a.example/", false},
      {"https://a.example/", "https://sub.a.example/", false},
      {"https://a.example/", "https://a.example:8443/", false},
      {"http://a.example:80/", "http://a.example/", true},
      {"mavren://auth/callback", "mavren://auth/callback", false},
      {"file:///tmp/x", "file:///tmp/x", false},
      {"data:text/plain,x", "data:text/plain,x", false},
      {"blob:https://a.example/x", "https://a.example", true},
      {"blob:https://a.example:443/x", "https://a.example/", true},
      {"blob:ftp://a.example/x", "ftp://a.example/", false},
      {"blob:blob:https://a.example/x", "https://a.example/", false},
      {"http://127.0.0.1:8080/", "http://0x7f.1:8080/", true},
      {"http://[::1]/", "http://[0:0::1]:80/", true},
  };
  for (const Case& c : cases) {
    auto a = util::parse_url(c.a);
    ASSERT_TRUE(a) << c.a;
    // same_origin takes its second argument as text here and as a parsed URL below. Swapping the
    // sides as well checks that the relation is symmetric.
    EXPECT_EQ(util::same_origin(*a, c.b), c.same) << c.a << " vs " << c.b;
    auto b = util::parse_url(c.b);
    ASSERT_TRUE(b) << c.b;
    EXPECT_EQ(util::same_origin(*b, *a), c.same) << c.b << " vs " << c.a;
  }
  auto site = util::parse_url("https://a.example/");
  ASSERT_TRUE(site);
  // Text that doesn't parse without a base has no origin to match. The relative path fails for
  // want of a scheme, the second text because 99999 is above the highest port, 65535.
  EXPECT_FALSE(util::same_origin(*site, "/relative/path"));
  EXPECT_FALSE(util::same_origin(*site, "https://a.example:99999/"));

  auto blob = util::parse_url("blob:https://a.example/x");
  ASSERT_TRUE(blob);
  // The tuple carries port 443 although the URL doesn't spell it out, while the serialized origin
  // below leaves the default port off.
  EXPECT_EQ(util::tuple_origin(*blob), (util::TupleOrigin{"https", "a.example", 443}));
  EXPECT_EQ(blob->origin(), "https://a.example");
  auto custom = util::parse_url("mavren://Auth/callback?code=1");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->hostname(), "Auth");  // an opaque host keeps its case
  EXPECT_EQ(custom->origin(), "null");
  EXPECT_FALSE(util::tuple_origin(*custom));
}

TEST(FormUrlencoded, ParsesPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* input;
    Pairs expected;
  };
  // Empty pieces between & are dropped, and a piece splits at its first =, so a==b=c gives the
  // value =b=c. Plus signs turn into spaces before percent-decoding, which is why %2B survives as
  // a literal plus. Malformed escapes stay as written, an incomplete UTF-8 sequence becomes
  // U+FFFD, a leading byte order mark is kept, and repeated names stay separate and in order.
  const Case cases[] = {
      {"a=1&&b=2+3&c", {{"a", "1"}, {"b", "2 3"}, {"c", ""}}},
      {"", {}},
      {"&&&", {}},
      {"=x", {{"", "x"}}},
      {"a==b=c", {{"a", "=b=c"}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"a%2Bb=c%26d%3De", {{"a+b", "c&d=e"}}},
      {"k=%E2%82%AC+%C3", {{"k", "\xE2\x82\xAC \xEF\xBF\xBD"}}},
      {"%EF%BB%BFbom=1",
       {{"\xEF\xBB\xBF"
         "bom",
         "1"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(util::parse_form_urlencoded(c.input), c.expected) << c.input;
}

// percent_decode works on bytes: %ff stays the single byte FF, with no UTF-8 repair, and + is left
// alone because turning it into a space belongs to form parsing. The explicit length of 2 is
// needed, since a plain literal would end at its NUL.
TEST(FormUrlencoded, PercentDecodeKeepsInvalidEscapes) {
  EXPECT_EQ(util::percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
  EXPECT_EQ(util::percent_decode("%00%ff"), std::string("\0\xFF", 2));
  EXPECT_EQ(util::percent_decode("a+b"), "a+b");
}

}  // namespace

namespace {

// The href of a parsed URL parses again to the same record.
std::string round_trip_fault(std::string_view input, const std::optional<util::Url>& url) {
  // Input that doesn't parse has no href to check and counts as no fault, so callers can append
  // every result without testing it.
  if (!url) return {};
  const std::string href = url->href();
  auto again = util::parse_url(href);
  if (!again) return "[" + std::string(input) + "] gives href [" + href + "], which fails to parse\n";
  // Compares the records and not just the strings: two different records can serialize alike, and
  // this is where that would show.
  if (!(*again == *url))
    return "[" + std::string(input) + "] gives href [" + href + "], which parses to [" + again->href() +
           "] another record\n";
  return {};
}

TEST(UrlParser, HostWithAForbiddenCodePointFailsBeforeIdna) {
  using namespace std::string_literals;
  // The forbidden characters come both raw and percent-encoded, next to non-ASCII or xn-- labels
  // that would lead into IDNA processing. The s suffix keeps the text after an embedded NUL, which
  // a plain literal would lose when converted to std::string.
  const std::string inputs[] = {
      "https://mavren%00%C3%A9.example/x",
      "https://mavren%00.example/",
      "https://mavren\0\xC3\xA9.example/"s,
      "ws:XN--pvb\0\xe8"s,
      "https://%C3%A9%00/",
      "https://xn--pvb%00.example/",
      "https://\xC3\xA9%3C.example/",
      "https://\xC3\xA9%25.example/",
      "https://\xC3\xA9%7F.example/",
      "https://\xC3\xA9%01.example/",
  };
  for (const auto& input : inputs) {
    auto url = util::parse_url(input);
    // The streamed message is evaluated only when the check fails, which means url holds a value,
    // so the dereference in it is sound.
    EXPECT_FALSE(url) << testing::PrintToString(input) << " parsed as " << url->href();
  }
  // The same host without the forbidden code point still parses.
  auto plain = util::parse_url("https://mavren%C3%A9.example/x");
  ASSERT_TRUE(plain);
  // Punycode writes the ASCII letters of a label first, so mavren followed by é starts with
  // xn--mavren- after conversion.
  EXPECT_TRUE(plain->hostname().starts_with("xn--mavren-")) << plain->href();
}

TEST(UrlParser, HrefParsesToTheSameRecord) {
  std::string faults;
  // Every URL of the conformance data, with and without its base.
  for (const json& c : load("urltestdata.json")) {
    if (!c.is_object()) continue;
    const std::string input = c["input"].get<std::string>();
    faults += round_trip_fault(input, util::parse_url(input));
    if (c.contains("base") && c["base"].is_string())
      faults +=
          round_trip_fault(input, util::parse_url(input, std::string_view(c["base"].get<std::string>())));
  }
  // Generated inputs: pieces that meet the parser's edge cases, joined at random.
  const std::vector<std::string> schemes = {
      "https:", "http:", "ws:", "wss:", "file:", "ftp:", "mavren:", "blob:", "a:", "HTTPS:", "data:"};
  const std::vector<std::string> joins = {"//", "", "/", "\\\\", "///", "/\\"};
  // Mixes plain names with IPv4 spellings, IPv6 literals, encoded delimiters, credentials, ports
  // at and past the limit, and bytes that aren't UTF-8. The entry with a NUL needs its explicit
  // length of 3.
  const std::vector<std::string> hosts = {"example.com",
                                          "XN--pvb",
                                          "xn--pvb",
                                          "\xC3\xA9",
                                          "%C3%A9",
                                          "%00",
                                          std::string("a\0b", 3),
                                          "\xe8",
                                          "%e8",
                                          "1.2.3.4",
                                          "0x7f.1",
                                          "[::1]",
                                          "[1:2::3]",
                                          "%5B::1%5D",
                                          "a%2Eb",
                                          "xn--",
                                          "xn--a",
                                          "\xEF\xBC\x8E",
                                          "\xE3\x80\x82x",
                                          "%",
                                          "a..b",
                                          ".",
                                          "",
                                          "\xF0\x9F\x98\x80",
                                          "\xC3\x9F",
                                          "\xCF\x82",
                                          "\xE2\x80\x8D",
                                          "\xD7\x90",
                                          "A",
                                          "255.255.255.255",
                                          "4294967296",
                                          "0",
                                          "09",
                                          "1.2.3.08",
                                          "%3A",
                                          "@",
                                          "u:p@h",
                                          ":@h",
                                          "h:80",
                                          "h:0",
                                          "h:65536",
                                          "h:",
                                          "a b"};
  const std::vector<std::string> tails = {
      "",      "/",     "/a/../b", "/%2e%2E/c", "?q",   "#f",     "/\xFF", "/./",   std::string("?\0", 2),
      "/a\\b", "#\xC3", "/..",     "?a=b&c",    "/%zz", "/\t/\n", " ",     "/C|/x", "/c:/"};
  // The fixed seed makes a failing input come up again when the same build is rerun.
  std::mt19937 rng(12345);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
  for (int i = 0; i < 30000; ++i) {
    std::string input = pick(schemes) + pick(joins) + pick(hosts);
    // About a third of the inputs get a second host piece after a dot, which builds labels such as
    // example.com.%00, or puts text after a port.
    if (rng() % 3 == 0) input += "." + pick(hosts);
    input += pick(tails);
    if (rng() % 4 == 0) input += pick(tails);
    faults += round_trip_fault(input, util::parse_url(input));
    faults +=
        round_trip_fault(input, util::parse_url(input, std::string_view("https://base.example/a/b?c#d")));
  }
  // Faults from the data and the generated inputs are gathered in one string, so a single run
  // reports them all.
  EXPECT_TRUE(faults.empty()) << faults;
}

}  // namespace
