// The Steam side of one map over real TLS on loopback (the fake Steam hosts,
// reached through connect-to entries, so the https-on-443 and exact-host rules
// hold as in production): the item rules, the strict details reader and its
// size limit, the download's refusals and throttled progress, the preview's
// rules, and whole passes of the per-map pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "framework/clock.h"
#include "net/http.h"
#include "support/fake_steam.h"
#include "support/headless_launcher.h"
#include "support/launcher_process.h"
#include "support/steam_folder.h"
#include "support/zip_builder.h"
#include "workshop/workshop.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using testsupport::FakeSteam;
using testsupport::read_whole_file;
using testsupport::write_file;
using Answer = FakeSteam::Answer;

namespace {

// A smallest acceptable map: the four letters, version byte 0x15 (21), three zero bytes, then the
// body. The explicit length of 8 is needed because the literal holds zero bytes, and a plain C
// string would end at the first one. With the default body the map is 1008 bytes long.
std::string vbsp(size_t body = 1000) {
  return std::string("VBSP\x15\0\0\0", 8) + std::string(body, 'm');
}

// A map whose body does not compress far (an archive may expand 200 times at most).
std::string noisy_vbsp(size_t body) {
  // Begins with the eight header bytes alone, so the finished map has `body` + 8 bytes.
  std::string s = vbsp(0);
  // The shift-and-xor steps below need a start value other than zero, since zero would only ever
  // produce zero. Because it is fixed, each run gets the same bytes and therefore the same archive
  // size.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < body; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += static_cast<char>(x & 0xFF);
  }
  return s;
}

// Shared setup for the tests below: a fake Steam, a headless launcher that records events, a
// client built from the fake's configuration and a game folder in a temporary directory. A test
// publishes answers on steam_, runs one workshop function or a whole pass through sync_one, then
// looks at the returned message, the files, the recorded events and the requests the fake has
// seen.
class Steam : public ::testing::Test {
 protected:
  // The order matters: the fake must be running before it fills in config_, and the client is
  // built from config_, so it comes after both. The constructor uses EXPECT because gtest's ASSERT
  // macros return from the function and cannot be used in a constructor.
  Steam() {
    EXPECT_TRUE(steam_.start());
    steam_.configure(config_);
    launcher_ = std::make_unique<testsupport::HeadlessLauncher>();
    app_ = launcher_->app();
    // Listening starts before any test runs, so that events() sees a pass from its first report.
    EXPECT_TRUE(launcher_->be().listen("main", workshop::PROGRESS_EVENT).ok);
    client_ = std::make_unique<net::Client>(*workshop::build_sync_client(config_));
    fs::create_directories(game() / "csgo");
  }
  // The clock is set for the whole process, so a test that stopped it must not leave it stopped
  // for the next one.
  ~Steam() override { framework::set_clock(framework::real_clock()); }

  fs::path game() const { return dir_.path() / "game"; }
  fs::path folder(const std::string& id) const { return game() / "csgo" / "maps" / "workshop" / id; }
  framework::AppHandle app() const { return launcher_->app(); }

  // Builds the item through the real details reader instead of filling the struct by hand.
  // Override values are raw JSON text, so a string needs its own quotes. A reader failure is
  // recorded and an empty item returned, which lets the calling test go on to its own checks.
  workshop::SteamItem item(const std::vector<std::pair<std::string, std::string>>& overrides = {},
                           const std::string& url = FakeSteam::file_url("/ugc/1"), uint64_t size = 1000) {
    auto r =
        workshop::read_steam_details(FakeSteam::details_body(FakeSteam::item_json(url, size, overrides)));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : workshop::SteamItem{};
  }
  // Gives one comparable line, either "ok", the parsed size and the address, or the error
  // sentence, so that a table can hold both outcomes in one column.
  std::string rule(const std::vector<std::pair<std::string, std::string>>& overrides,
                   const std::string& url = FakeSteam::file_url("/ugc/1")) {
    auto r = workshop::validate_steam_item(item(overrides, url), config_);
    return r ? "ok " + std::to_string(r->size) + " " + r->address : r.error().message;
  }
  // The progress events of one id, as "phase downloaded total".
  std::vector<std::string> events(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : launcher_->be().events("main")) {
      if (e.event != workshop::PROGRESS_EVENT || e.payload["id"] != id) continue;
      // The numbers are printed as JSON, so a total that is not known yet shows as "null" and
      // stays distinct from 0.
      std::string line = e.payload["phase"].get<std::string>() + " " + e.payload["downloaded"].dump() + " " +
                         e.payload["total"].dump();
      out.push_back(line);
    }
    return out;
  }
  // The context points at the fixture's own members and takes the selection generation at the
  // moment of the call. A pass belongs to that generation; a download that finds another one
  // stops.
  util::Result<void> sync_one(const std::string& id) {
    workshop::SyncContext context{&app_, &app_.runtime(), client_.get(), &config_,
                                  workshop::WORKSHOP_SELECTION_GENERATION.load()};
    return workshop::sync_one_map(game(), id, context);
  }
  // Publishes a map for `id` served as `bytes` from /ugc/<id>.
  void publish(const std::string& id, const std::string& bytes,
               std::vector<std::pair<std::string, std::string>> overrides = {}) {
    // The details announce exactly the number of bytes served, so the download's size check passes
    // unless an override changes file_size. Tests with damaged maps rely on this to get as far as
    // the extraction.
    steam_.details(id, Answer{200, FakeSteam::details_body(FakeSteam::item_json(
                                       FakeSteam::file_url("/ugc/" + id), bytes.size(), overrides))});
    steam_.serve(FakeSteam::kContentHost, "/ugc/" + id, Answer{200, bytes});
  }

  // Members are destroyed in reverse order: the client goes before the launcher and the fake host
  // it talks to, and the temporary folder goes last, when nothing declared after it can still be
  // using files there.
  testsupport::TempDir dir_;
  FakeSteam steam_;
  mavren::ServiceConfig config_;
  std::unique_ptr<testsupport::HeadlessLauncher> launcher_;
  framework::AppHandle app_;
  std::unique_ptr<net::Client> client_;
};

// The size is text and is parsed first: digits with an optional plus sign, no spaces, and no more
// than 64 bits, so 18446744073709551616 (2 to the 64th) fails. That is why a banned item with size
// "12ab" gets the size message and not the general one. Then come the limits: 0 is refused,
// 314572800 (300 MiB) passes and one byte more does not.
TEST_F(Steam, ItemRules) {
  const std::string url = FakeSteam::file_url("/ugc/1");
  const std::string ok = "ok 1000 " + url;
  const char* bad_size = "Steam reported an invalid map size";
  const char* unusable = "Steam did not provide a usable CS:GO map";
  struct Case {
    std::vector<std::pair<std::string, std::string>> overrides;
    std::string answer;
  } cases[] = {
      {{}, ok},
      {{{"file_size", R"("+1024")"}}, "ok 1024 " + url},
      {{{"file_size", R"(" 1")"}}, bad_size},
      {{{"file_size", R"("1 ")"}}, bad_size},
      {{{"file_size", R"("-1")"}}, bad_size},
      {{{"file_size", R"("+")"}}, bad_size},
      {{{"file_size", R"("")"}}, bad_size},
      {{{"file_size", R"("18446744073709551616")"}}, bad_size},
      {{{"file_size", R"("0")"}}, unusable},
      {{{"file_size", R"("314572800")"}}, "ok 314572800 " + url},
      {{{"file_size", R"("314572801")"}}, unusable},
      {{{"banned", "1"}, {"file_size", R"("12ab")"}}, bad_size},
      {{{"result", "2"}}, unusable},
      {{{"consumer_app_id", "440"}}, unusable},
      {{{"banned", "1"}}, unusable},
      {{{"time_updated", "0"}}, unusable},
      {{{"filename", R"("maps/DE_X.VPK")"}}, unusable},
      {{{"filename", R"(".vpk")"}}, unusable},
      {{{"filename", R"("de_x.vpk.zip")"}}, ok},
      {{{"filename", R"("vpk")"}}, ok},
  };
  for (const auto& c : cases) EXPECT_EQ(rule(c.overrides), c.answer) << ::testing::PrintToString(c.overrides);

  const std::string host = FakeSteam::kContentHost;
  // An explicit port 443 and upper-case letters in the scheme or host are accepted, and the
  // address comes back as Steam wrote it, not normalised.
  EXPECT_EQ(rule({}, "https://" + host + ":443/ugc/1"), "ok 1000 https://" + host + ":443/ugc/1");
  EXPECT_EQ(rule({}, "HTTPS://CONTENT.steam.example/ugc/1"), "ok 1000 HTTPS://CONTENT.steam.example/ugc/1");
  // Each address breaks one rule: plain http, a user name, a password with no user name, another
  // port, and a host that serves images but not maps.
  for (std::string refused :
       {"http://" + host + "/ugc/1", "https://user@" + host + "/ugc/1", "https://:pw@" + host + "/ugc/1",
        "https://" + host + ":8443/ugc/1", std::string("https://images.steam.example/ugc/1")})
    EXPECT_EQ(rule({}, refused), unusable) << refused;
  // An address that is not absolute has its own message, separate from addresses that parse but
  // are not allowed.
  EXPECT_EQ(rule({}, "/relative/only"), "Steam returned an invalid map URL");
}

TEST_F(Steam, StrictDetailsReader) {
  const std::string url = FakeSteam::file_url("/ugc/1");
  // Returns the filename on success, which lets the two-item case below show which item was taken.
  auto answer = [&](const std::string& body) {
    auto r = workshop::read_steam_details(body);
    return r ? "item " + r->filename : r.error().message;
  };
  auto one = [&](std::vector<std::pair<std::string, std::string>> o) {
    return answer(FakeSteam::details_body(FakeSteam::item_json(url, 1000, o)));
  };
  const char* invalid = "Steam returned invalid map details";
  EXPECT_EQ(one({}), "item mymaps/de_test.bsp");
  EXPECT_EQ(one({{"consumer_app_id", ""}}), invalid);
  // Types are strict: a boolean, a negative number or a fraction is not accepted where a whole
  // number is expected.
  EXPECT_EQ(one({{"banned", "false"}}), invalid);
  EXPECT_EQ(one({{"result", "-1"}}), invalid);
  EXPECT_EQ(one({{"time_updated", "1.5"}}), invalid);
  // 4294967296 is 2 to the 32nd, one more than an unsigned 32-bit field can hold. It must fail
  // rather than wrap round to 0.
  EXPECT_EQ(one({{"consumer_app_id", "4294967296"}}), invalid);
  EXPECT_EQ(one({{"preview_url", "null"}}), invalid);
  EXPECT_EQ(one({{"preview_url", ""}}), "item mymaps/de_test.bsp");
  // Unknown fields are skipped whatever they contain, so new ones in Steam's answer do not break
  // the reader.
  EXPECT_EQ(one({{"extra", R"({"deep":[1,2,null]})"}}), "item mymaps/de_test.bsp");
  EXPECT_EQ(answer(R"({"response":{"publishedfiledetails":[]}})"), "Steam did not find that map");
  // With more than one item in the list, the last one wins.
  EXPECT_EQ(answer(R"({"response":{"publishedfiledetails":[)" +
                   FakeSteam::item_json(url, 1, {{"filename", R"("first.bsp")"}}) + "," +
                   FakeSteam::item_json(url, 1, {{"filename", R"("second.bsp")"}}) + "]}}"),
            "item second.bsp");
  EXPECT_EQ(answer(R"({"response":{}})"), invalid);
  // The next three are refused as a whole: text after the closing brace, a repeated key, and a
  // byte order mark before the JSON.
  EXPECT_EQ(answer(R"({"response":{"publishedfiledetails":[]}} x)"), invalid);
  EXPECT_EQ(answer(R"({"response":{"publishedfiledetails":[]},"response":{}})"), invalid);
  EXPECT_EQ(answer("\xEF\xBB\xBF{}"), invalid);
}

TEST_F(Steam, DetailsRequestAndLimit) {
  const std::string item = FakeSteam::item_json(FakeSteam::file_url("/ugc/1"), 1000);
  // Makes a valid answer of exactly `total` bytes: the head, then as many p's as fit, then the two
  // closing characters that the subtraction leaves room for. Only the length differs between the
  // two sides of the limit.
  auto padded = [&](size_t total) {
    std::string head = R"({"response":{"publishedfiledetails":[)" + item + R"(]},"pad":")";
    return head + std::string(total - head.size() - 2, 'p') + "\"}";
  };
  // 65536 bytes is the largest answer accepted, and the next case is one byte longer.
  steam_.details("7", Answer{200, padded(65536)});
  auto got = workshop::fetch_steam_item(*client_, "7", config_);
  ASSERT_TRUE(got) << got.error().message;
  steam_.details("7", Answer{200, padded(65537)});
  EXPECT_EQ(workshop::fetch_steam_item(*client_, "7", config_).error().message,
            "Steam map details are too large");
  // The same oversized body without an announced length, so the limit has to be found by counting
  // what arrives.
  steam_.details("7", Answer{200, padded(65537), "application/json", {}, 65536, 0, true});
  EXPECT_EQ(workshop::fetch_steam_item(*client_, "7", config_).error().message,
            "Steam map details are too large");
  steam_.details("7", Answer{500, FakeSteam::details_body(item)});
  EXPECT_EQ(workshop::fetch_steam_item(*client_, "7", config_).error().message,
            "Steam map details could not be loaded");

  auto seen = steam_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "POST");
  // %5B and %5D are the form-encoded square brackets, so the field name reads publishedfileids[0].
  EXPECT_EQ(seen.back().body, "itemcount=1&publishedfileids%5B0%5D=7");
  EXPECT_EQ(seen.back().headers["content-type"], "application/x-www-form-urlencoded");
  // The launcher's own key and any authorization header must not reach Steam.
  EXPECT_EQ(seen.back().headers.count("x-mavren-launcher-key"), 0u);
  EXPECT_EQ(seen.back().headers.count("authorization"), 0u);

  mavren::ServiceConfig closed = config_;
  // Sends the API host to loopback port 1, where no server is expected, so the connection itself
  // fails. The caller gets the same sentence as for the 500 answer above.
  closed.connect_to = {std::string(FakeSteam::kApiHost) + ":443:127.0.0.1:1"};
  auto closed_client = workshop::build_sync_client(closed);
  EXPECT_EQ(workshop::fetch_steam_item(*closed_client, "7", closed).error().message,
            "Steam map details could not be loaded");
}

TEST_F(Steam, DownloadTable) {
  const fs::path target = dir_.path() / ".mavren-download";
  const std::string body(5000, 'd');
  // Every case reuses one path and one target file, so a file from an earlier case may still be
  // there when the next begins.
  auto download = [&](Answer a, uint64_t size = 5000) {
    steam_.serve(FakeSteam::kContentHost, "/ugc/d", std::move(a));
    auto r =
        workshop::download_map_file(*client_, FakeSteam::file_url("/ugc/d"), size, target, "9", &app_, 0);
    return r ? "received " + std::to_string(*r) : r.error().message;
  };
  const char* not_served = "Steam did not serve the map";
  EXPECT_EQ(download(Answer{200, body}), "received 5000");
  EXPECT_EQ(read_whole_file(target), body);
  EXPECT_EQ(download(Answer{206, body}), not_served);
  // A redirect is refused and not followed, even when it leads to the allowed content host.
  EXPECT_EQ(download(Answer{302, "", "text/plain", {{"Location", FakeSteam::file_url("/ugc/1")}}}),
            not_served);
  // Clears what earlier cases left, so the check below proves that an answer announcing one byte
  // over 300 MiB is turned away before a file is created.
  fs::remove(target);
  EXPECT_EQ(download(Answer{200, body, "application/octet-stream", {}, 65536, 0, false, 314572801}),
            not_served);
  EXPECT_FALSE(fs::exists(target));
  // Steam's details promised 5000 bytes and 5001 come. The first case announces its length; the
  // second does not and arrives in pieces of 1000, so the running count must catch it.
  EXPECT_EQ(download(Answer{200, body + "x"}), "The Steam download is larger than expected");
  EXPECT_EQ(download(Answer{200, body + "x", "application/octet-stream", {}, 1000, 0, true}),
            "The Steam download is larger than expected");
  EXPECT_EQ(download(Answer{200, ""}), "The Steam download is incomplete");
  EXPECT_EQ(download(Answer{200, body, "application/octet-stream", {}, 65536, 0, true}), "received 5000");
  // Announces 5000 bytes but sends 100, which counts as a broken transfer. The empty answer above
  // ended properly but short, hence its different message.
  EXPECT_EQ(download(Answer{200, body.substr(0, 100), "application/octet-stream", {}, 65536, 0, false, 5000}),
            "The Steam download stopped");
  // The case before the broken one succeeded and left a file, so its absence here shows that a
  // failed download cleans up.
  EXPECT_FALSE(fs::exists(target));

  mavren::ServiceConfig closed = config_;
  closed.connect_to = {std::string(FakeSteam::kContentHost) + ":443:127.0.0.1:1"};
  auto closed_client = workshop::build_sync_client(closed);
  EXPECT_EQ(
      workshop::download_map_file(*closed_client, FakeSteam::file_url("/ugc/d"), 5000, target, "9", &app_, 0)
          .error()
          .message,
      "The map could not be downloaded from Steam");

  // A selection change stops the download at its next piece.
  steam_.serve(FakeSteam::kContentHost, "/ugc/g", Answer{200, body});
  // One more than the current generation cannot match it, which looks to the download just like a
  // selection changed midway.
  auto changed = workshop::download_map_file(*client_, FakeSteam::file_url("/ugc/g"), 5000, target, "9",
                                             &app_, workshop::WORKSHOP_SELECTION_GENERATION.load() + 1);
  EXPECT_EQ(changed.error().message, "Workshop selection changed; restarting sync");
}

// A Steam host that stops sending ends the download at the client's wait for
// data, long before its total time-out. The sync's client waits 20 s; the
// stalling case runs the same download with a client that waits 1 s.
TEST_F(Steam, AHostThatStopsSendingEndsTheDownload) {
  const net::ClientOptions& sync = client_->options();
  EXPECT_EQ(sync.read_timeout, std::chrono::seconds(20));
  EXPECT_EQ(sync.total_timeout, std::chrono::seconds(300));

  net::ClientOptions quick = sync;
  // Only the two time-outs differ from the sync's options. They lie far apart, 1 s and 120 s, so
  // the 60 s bound at the end can tell which of them ended the download even on a slow machine.
  quick.read_timeout = std::chrono::seconds(1);
  quick.total_timeout = std::chrono::seconds(120);
  auto client = net::Client::build(quick);
  ASSERT_TRUE(client);
  const fs::path target = dir_.path() / ".mavren-download";
  Answer stalls{200, std::string(5000, 'd')};
  stalls.hold_after = 100;  // the headers and 100 bytes, then nothing
  steam_.serve(FakeSteam::kContentHost, "/ugc/s", stalls);
  const auto start = std::chrono::steady_clock::now();
  auto r = workshop::download_map_file(*client, FakeSteam::file_url("/ugc/s"), 5000, target, "9", &app_, 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // Lets the held answer go before the first assertion that could leave the test, so the fake host
  // is not left waiting.
  steam_.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The Steam download stopped");
  EXPECT_LT(took, std::chrono::seconds(60)) << "ended by the total time-out, not the wait for data";
}

// Time stands still: however many pieces arrive, only the first and the last report go out.
TEST_F(Steam, FastDownloadReportsOnlyStartAndEnd) {
  // Reports are spaced by the framework clock. The 300000 bytes come in 19 pieces of at most
  // 16384, yet with no time passing none of the reports in between becomes due.
  framework::set_clock(framework::manual_clock());
  const fs::path target = dir_.path() / ".mavren-download";
  steam_.serve(FakeSteam::kContentHost, "/ugc/f",
               Answer{200, std::string(300000, 'f'), "application/octet-stream", {}, 16384, 1});
  auto r =
      workshop::download_map_file(*client_, FakeSteam::file_url("/ugc/f"), 300000, target, "31", &app_, 0);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(events("31"), (std::vector<std::string>{"downloading 0 300000", "downloading 300000 300000"}));
}

TEST_F(Steam, FreshInstallThenCurrent) {
  const std::string map = noisy_vbsp(200000);
  const std::string zip =
      testsupport::build_zip({{"maps/de_test.bsp", map, testsupport::ZipMethod::deflate}});
  const uint64_t size = zip.size();
  const std::string jpeg = "\xFF\xD8\xFF" + std::string(100, 'j');
  // Steam's filename is deliberately unlike the entry in the archive. The map must be installed as
  // de_test.bsp, the name found inside the zip.
  publish("41", zip,
          {{"preview_url", util::json_quote(FakeSteam::image_url("/p/41.jpg"))},
           {"filename", R"("Other Name.zip")"}});
  steam_.serve(FakeSteam::kImageHost, "/p/41.jpg", Answer{200, jpeg});

  auto r = sync_one("41");
  ASSERT_TRUE(r) << r.error().message;
  const std::string n = std::to_string(size);
  // The total is null until the details have been read. From then on both numbers count the bytes
  // of the downloaded archive, not of the map inside it.
  EXPECT_EQ(events("41"),
            (std::vector<std::string>{"checking 0 null", "downloading 0 " + n, "downloading " + n + " " + n,
                                      "extracting " + n + " " + n, "verifying " + n + " " + n,
                                      "preview " + n + " " + n, "ready " + n + " " + n}));
  EXPECT_EQ(read_whole_file(folder("41") / "de_test.bsp"), map);
  EXPECT_EQ(read_whole_file(folder("41") / ".mavren-preview.jpg"), jpeg);
  auto record = workshop::read_metadata(read_whole_file(folder("41") / ".mavren-map.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, FakeSteam::file_url("/ugc/41"));
  // The record describes the installed map, 200008 bytes here, and not the smaller zip.
  EXPECT_EQ(record->size, map.size());
  for (const char* temp : {".mavren-download", ".mavren-extracted", ".mavren-map.tmp", ".mavren-preview.tmp"})
    EXPECT_FALSE(fs::exists(folder("41") / temp)) << temp;

  // The second pass still asks Steam for the details, but finds the record and the map current.
  // Neither the map nor the preview is fetched again, and its last three reports go straight from
  // checking to preview to ready.
  const int file_hits = steam_.hits(FakeSteam::kContentHost, "/ugc/41");
  auto again = sync_one("41");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(steam_.hits(FakeSteam::kContentHost, "/ugc/41"), file_hits);
  EXPECT_EQ(steam_.hits(FakeSteam::kImageHost, "/p/41.jpg"), 1);
  auto all = events("41");
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"checking 0 null", "preview 0 null", "ready " + n + " " + n}));
}

TEST_F(Steam, MapNamesAndFailedPasses) {
  // bzip2 named by Steam's filename; a bare map whose filename has a space gets the id's name.
  publish("51", testsupport::bzip2_compress(vbsp()), {{"filename", R"("De_Test.bsp")"}});
  ASSERT_TRUE(sync_one("51"));
  EXPECT_TRUE(fs::exists(folder("51") / "de_test.bsp"));
  publish("52", vbsp(), {{"filename", R"("my map.bsp")"}});
  ASSERT_TRUE(sync_one("52"));
  EXPECT_TRUE(fs::exists(folder("52") / "workshop_52.bsp"));

  // The cut archive is published with its cut length of 40, so the download succeeds and the
  // failure comes from the decoder.
  publish("53", testsupport::bzip2_compress(vbsp()).substr(0, 40));
  EXPECT_EQ(sync_one("53").error().message, "The map archive is damaged");
  // 0x14 is version 20, one below the accepted 21.
  publish("54", std::string("VBSP\x14\0\0\0", 8) + "old");
  EXPECT_EQ(sync_one("54").error().message, "That file is not a CS:GO map");
  for (const char* id : {"53", "54"})
    for (const char* temp : {".mavren-download", ".mavren-extracted"})
      EXPECT_FALSE(fs::exists(folder(id) / temp)) << id << temp;
  EXPECT_FALSE(fs::exists(folder("54") / "workshop_54.bsp"));

  // The id rule comes first: no report, no request.
  const int before = steam_.detail_hits();
  for (const char* id : {"0", "0123", "123456789012", ""})
    EXPECT_EQ(sync_one(id).error().message, "The workshop ID is invalid");
  EXPECT_EQ(steam_.detail_hits(), before);
  EXPECT_TRUE(events("0123").empty());

  // A linked maps folder.
  fs::create_directories(dir_.path() / "other");
  fs::create_directories(game() / "csgo");
  // The earlier passes created a real maps folder, which has to be moved away before a link can
  // take its name.
  fs::rename(game() / "csgo" / "maps", dir_.path() / "moved");
  fs::create_directory_symlink(dir_.path() / "other", game() / "csgo" / "maps");
  publish("55", vbsp());
  EXPECT_EQ(sync_one("55").error().message, "The workshop folder cannot be a linked folder");
}

TEST_F(Steam, PreviewTable) {
  const fs::path f = folder("61");
  fs::create_directories(f);
  // Exactly 4 MiB including the three signature bytes, the largest preview accepted.
  const std::string jpeg_big = "\xFF\xD8\xFF" + std::string(4194304 - 3, 'j');
  auto preview = [&](const std::string& url) {
    auto r =
        workshop::download_map_preview(f, item({{"preview_url", util::json_quote(url)}}), *client_, config_);
    return r ? std::string("ok") : r.error().message;
  };
  steam_.serve(FakeSteam::kImageHost, "/max", Answer{200, jpeg_big});
  EXPECT_EQ(preview(FakeSteam::image_url("/max")), "ok");
  EXPECT_EQ(fs::file_size(f / ".mavren-preview.jpg"), 4194304u);
  // A valid preview on disk is kept without a request, so it must go before the next cases can
  // reach the network.
  fs::remove(f / ".mavren-preview.jpg");
  // One byte too many without an announced length is found while reading. When the length is
  // announced, as in the next case, the answer is refused up front with a different message.
  steam_.serve(FakeSteam::kImageHost, "/over", Answer{200, jpeg_big + "j", "image/jpeg", {}, 65536, 0, true});
  EXPECT_EQ(preview(FakeSteam::image_url("/over")), "The map preview is too large");
  steam_.serve(FakeSteam::kImageHost, "/over-announced", Answer{200, jpeg_big + "j"});
  EXPECT_EQ(preview(FakeSteam::image_url("/over-announced")), "Steam did not serve a usable map preview");
  steam_.serve(FakeSteam::kImageHost, "/gif", Answer{200, "GIF89a...."});
  EXPECT_EQ(preview(FakeSteam::image_url("/gif")), "Steam returned an invalid map preview");
  steam_.serve(FakeSteam::kImageHost, "/missing", Answer{404, ""});
  EXPECT_EQ(preview(FakeSteam::image_url("/missing")), "Steam did not serve a usable map preview");
  EXPECT_FALSE(fs::exists(f / ".mavren-preview.jpg"));

  // Addresses that are not used: success, nothing fetched, nothing touched.
  const int seen = static_cast<int>(steam_.seen().size());
  for (std::string url :
       {std::string("http://images.steam.example/max"), std::string("https://images.steam.example:8443/max"),
        std::string("https://u:p@images.steam.example/max"),
        std::string("https://u@images.steam.example/max"), std::string("https://content.steam.example/max"),
        std::string("")})
    EXPECT_EQ(preview(url), "ok") << url;
  EXPECT_EQ(static_cast<int>(steam_.seen().size()), seen);
  EXPECT_FALSE(fs::exists(f / ".mavren-preview.jpg"));

  // A valid 3-byte JPEG stays; a 7-byte start of a PNG is replaced.
  write_file(f / ".mavren-preview.jpg", "\xFF\xD8\xFF");
  // The file is still 3 bytes long afterwards, which proves that the large picture was not fetched
  // over it.
  EXPECT_EQ(preview(FakeSteam::image_url("/max")), "ok");
  EXPECT_EQ(fs::file_size(f / ".mavren-preview.jpg"), 3u);
  // A PNG signature has eight bytes. With only seven the file is not recognised as a picture, so
  // it is replaced by the 12 bytes served next, the full signature and "data".
  write_file(f / ".mavren-preview.jpg", std::string("\x89PNG\r\n\x1A", 7));
  steam_.serve(FakeSteam::kImageHost2, "/png", Answer{200, std::string("\x89PNG\r\n\x1A\n", 8) + "data"});
  // The second image host is allowed as well, with port 443 written out.
  EXPECT_EQ(preview(std::string("https://") + FakeSteam::kImageHost2 + ":443/png"), "ok");
  EXPECT_EQ(fs::file_size(f / ".mavren-preview.jpg"), 12u);
}

}  // namespace
