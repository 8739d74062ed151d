// Downloading catalog packs from a fake publisher over TLS on loopback (test
// CA, connect-to entries for the publisher hosts): the publisher fetch's body
// limits and redirect rule, the Panorama checks, a classic archive, the
// store step and two downloads at once, through the headless launcher.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fonts/catalog_source.h"
#include "fonts/fonts.h"
#include "platform/atomic_file.h"
#include "support/font_store.h"
#include "support/headless_launcher.h"
#include "support/publisher_server.h"
#include "support/libzip_writer.h"
#include "util/sha256.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;
using namespace std::chrono_literals;
using util::Json;
using Answer = PublisherServer::Answer;

namespace {

// Tests the condition before looking at the clock, so a condition that already holds succeeds at
// once, even with a zero timeout. The time the predicate itself takes counts towards the limit but
// is not cut short.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The fake server is keyed by path while the catalog holds full URLs. The parse result is used
// unchecked, so the URL must be valid.
std::string path_of(const std::string& url) {
  return util::parse_url(url)->pathname();
}

// The server comes first because its CA file, connect-to entries and host list go into the
// launcher options. The catalog is generated with the server's host names, and pack() reads that
// same catalog, so a test serves exactly the paths the launcher will request.
class FontDownload : public ::testing::Test {
 protected:
  FontDownload() {
    EXPECT_TRUE(server_.start());
    fonts::CatalogSource source = test_catalog_source();
    source.raw_file_host = PublisherServer::kRawHost;
    source.classic_site = PublisherServer::kClassicHost;
    catalog_ = fonts::generate_font_catalog(source);
    LauncherOptions options;
    options.font_catalog = catalog_;
    options.ca_file = server_.ca_file();
    options.connect_to = server_.connect_to();
    options.font_publisher_hosts = server_.hosts();
    launcher_ = std::make_unique<HeadlessLauncher>(options);
  }

  // Gives direct fetches the same hosts, CA file and routing as the launcher has.
  fonts::Publishers publishers() const { return {server_.hosts(), server_.ca_file(), server_.connect_to()}; }
  fonts::Pack pack(const std::string& id) const { return fonts::find_catalog_pack(catalog_, id).value(); }
  // The "body " prefix tells a delivered body from an error message, and makes an empty body
  // visible as "body ". Size checks must add its 5 characters.
  std::string fetch(const std::string& path) const {
    auto r =
        fonts::download_publisher_file(publishers(), PublisherServer::url(PublisherServer::kRawHost, path));
    return r ? "body " + *r : r.error().message;
  }
  // The font has to match the digest in the catalog, but the licence text is made up here, so its
  // content is not held against the catalog.
  void serve_panorama(const std::string& id, const std::string& font) {
    server_.serve(path_of(pack(id).url), {.body = font});
    server_.serve(path_of(pack(id).licenseUrl), {.body = "OFL for " + id});
  }
  framework::headless::CallResult download(const std::string& id) {
    return launcher_->be().invoke("main", "download_font_pack", Json{{"id", id}});
  }
  path root() const { return path(*launcher_->app().app_local_data_dir()) / "fonts"; }

  // Declared before launcher_, so it is destroyed after it and the launcher does not outlive the
  // server it talks to.
  PublisherServer server_;
  std::string catalog_;
  std::unique_ptr<HeadlessLauncher> launcher_;
};

constexpr const char* kTooLarge = "This font pack exceeds the 32 MB download limit.";

// The limit is inclusive: 32 * 1024 * 1024 = 33554432 bytes pass and 33554433 do not. Both sizes
// are sent with and without an announced length, because an announced one can be refused from the
// headers while the other has to be counted as it arrives.
TEST_F(FontDownload, BodyLimits) {
  server_.serve("/exact", {.pattern_size = 33554432});
  server_.serve("/exact-chunked", {.pattern_size = 33554432, .content_length = false});
  server_.serve("/over-announced", {.pattern_size = 33554433, .hold_body = true});
  server_.serve("/over-chunked", {.pattern_size = 33554433, .content_length = false});
  server_.serve("/gone", {.status = 404, .body = "missing"});
  server_.serve("/empty", {.status = 204});
  EXPECT_EQ(fetch("/exact").size(), 5u + 33554432u);
  EXPECT_EQ(fetch("/exact-chunked").size(), 5u + 33554432u);
  // Refused at the headers: the body is still held back when the answer comes.
  EXPECT_EQ(fetch("/over-announced"), kTooLarge);
  server_.release_held();
  EXPECT_EQ(fetch("/over-chunked"), kTooLarge);
  // The publisher's own error page, "missing", is dropped in favour of a fixed message.
  EXPECT_EQ(fetch("/gone"), "This download is currently unavailable from the publisher.");
  // A 204 is a success with an empty body, not an error of the fetch.
  EXPECT_EQ(fetch("/empty"), "body ");
  // Nothing is expected to listen on port 1, so this takes the path of a failed connection rather
  // than a bad status.
  EXPECT_EQ(fonts::download_publisher_file(publishers(), "https://127.0.0.1:1/x").error().message,
            "The font publisher could not be reached. Check your connection and try again.");
}

// A redirect that may not be followed is no error: the fetch returns the body of the redirect
// answer itself. Each such answer therefore carries its own text, which shows where the chain
// stopped.
TEST_F(FontDownload, RedirectRule) {
  const std::string raw = PublisherServer::kRawHost, classic = PublisherServer::kClassicHost;
  auto redirect = [](std::string to, std::string body = "") {
    return Answer{.status = 302, .body = std::move(body), .location = std::move(to)};
  };
  server_.serve("/final", {.body = "the file"});
  // Two hops, from the raw host to itself and then to the classic host, so changing between the
  // two publishers is allowed.
  server_.serve("/two-1", redirect(PublisherServer::url(raw, "/two-2")));
  server_.serve("/two-2", redirect(PublisherServer::url(classic, "/final")));
  server_.serve("/relative", redirect("/final"));
  server_.serve("/three-1", redirect(PublisherServer::url(raw, "/three-2")));
  server_.serve("/three-2", redirect(PublisherServer::url(raw, "/three-3")));
  // The first two redirects are followed and this third one is not, so its own body is the result.
  server_.serve("/three-3", redirect(PublisherServer::url(raw, "/final"), "third redirect"));
  server_.serve("/plain", redirect("http://" + raw + "/final", "to http"));
  server_.serve("/foreign",
                redirect(PublisherServer::url(PublisherServer::kForeignHost, "/final"), "to elsewhere"));
  EXPECT_EQ(fetch("/two-1"), "body the file");
  EXPECT_EQ(fetch("/relative"), "body the file");
  EXPECT_EQ(fetch("/three-1"), "body third redirect");
  EXPECT_EQ(fetch("/plain"), "body to http");
  EXPECT_EQ(fetch("/foreign"), "body to elsewhere");
  // The chain of two and the relative redirect each reach the file once. A higher count would mean
  // that one of the others was followed too.
  EXPECT_EQ(server_.hits("/final"), 2);
  for (const auto& request : server_.requests())
    EXPECT_EQ(request.find(PublisherServer::kForeignHost), std::string::npos);

  // The policy itself: the first two redirects of a request, https, the two hosts, any port.
  const std::vector<std::string> hosts = server_.hosts();
  // The policy receives the URLs requested so far, including the first one. A list of 1 is thus
  // asked about the first redirect, 2 about the second, and 3 about a third, which is refused.
  auto follows = [&](size_t so_far, const std::string& target) {
    return fonts::publisher_redirect_policy(std::vector<std::string>(so_far, "https://" + raw + "/x"),
                                            *util::parse_url(target), hosts);
  };
  EXPECT_TRUE(follows(1, "https://" + raw + "/a"));
  EXPECT_TRUE(follows(2, "https://" + classic + ":8443/a"));
  EXPECT_TRUE(follows(1, "https://RAW.fonts.example/a"));
  EXPECT_FALSE(follows(3, "https://" + raw + "/a"));
  EXPECT_FALSE(follows(1, "http://" + raw + "/a"));
  // Host names must match as a whole: neither the parent domain nor a longer name that begins with
  // a publisher host is accepted.
  EXPECT_FALSE(follows(1, "https://fonts.example/a"));
  EXPECT_FALSE(follows(1, "https://" + raw + ".evil.example/a"));
}

TEST_F(FontDownload, PanoramaPackIsVerifiedAndStored) {
  // The id has the form of an imported font, but downloads are looked up in the catalog alone.
  EXPECT_EQ(download("custom-" + std::string(64, 'a')).value, "That font pack is not in the catalog.");
  serve_panorama("vt323", test_font_bytes("not vt323"));
  auto r = download("vt323");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Font verification failed. The publisher file does not match the verified catalog.");
  // The bytes are checked before anything is written, so a mismatch does not even create the store
  // folder.
  EXPECT_FALSE(std::filesystem::exists(root()));
  // The licence is requested after the font has passed, so a bad font costs one request.
  EXPECT_EQ(server_.hits(path_of(pack("vt323").licenseUrl)), 0);

  // Replaces the answers for the same paths. The failed attempt must not stand in the way of a
  // second try.
  serve_panorama("vt323", test_font_bytes("vt323"));
  r = download("vt323");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["downloadedIds"], Json::array({"vt323"}));
  // Downloading does not select the pack, unlike importing a font.
  EXPECT_EQ(r.value["selectedId"], nullptr);
  const path folder = root() / "packs" / "vt323";
  EXPECT_EQ(platform::read_file(folder / "font.ttf").value(), test_font_bytes("vt323"));
  EXPECT_EQ(platform::read_file(folder / "OFL.txt").value(), "OFL for vt323");
  // The record lists each stored file with the SHA-256 of its content, font first and licence
  // second.
  EXPECT_EQ(fonts::parse_cached(platform::read_file(folder / "ready.json").value()).value(),
            (std::vector<fonts::CachedFile>{{"font.ttf", util::sha256_hex(test_font_bytes("vt323"))},
                                            {"OFL.txt", util::sha256_hex("OFL for vt323")}}));
}

TEST_F(FontDownload, ClassicPackKeepsTheMappingAndLibraries) {
  const fonts::Pack classic = pack(fonts::classic_pack_id("04b_19"));
  // The entries lie in a folder inside the archive, but the stored files go directly into the pack
  // folder. The readme is there to show that other files are dropped.
  server_.serve(path_of(classic.url), {.body = write_zip({{"04b_19/fontmapping.cfg", "map"},
                                                          {"04b_19/fontlib_ko.swf", "ko"},
                                                          {"04b_19/readme.txt", "skip"}}),
                                       .content_length = false});
  auto r = download(classic.id);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["downloadedIds"], Json::array({classic.id}));
  EXPECT_EQ(platform::read_file(root() / "packs" / classic.id / "fontlib_ko.swf").value(), "ko");
  EXPECT_FALSE(std::filesystem::exists(root() / "packs" / classic.id / "readme.txt"));

  // The pack is already stored, yet a new download fetches it again and reports the bad archive
  // instead of answering from the store.
  server_.serve(path_of(classic.url), {.body = "<html>moved</html>"});
  EXPECT_EQ(download(classic.id).value, "The publisher returned an invalid font archive.");
}

TEST_F(FontDownload, TwoDownloadsRunOneAfterTheOther) {
  const std::string first_font = path_of(pack("vt323").url), second_font = path_of(pack("bebasneue").url);
  // Either download may win the lock, so both font bodies are held back. That keeps the winner
  // busy for as long as the test needs.
  server_.serve(first_font, {.body = test_font_bytes("vt323"), .hold_body = true});
  server_.serve(path_of(pack("vt323").licenseUrl), {.body = "OFL"});
  server_.serve(second_font, {.body = test_font_bytes("bebasneue"), .hold_body = true});
  server_.serve(path_of(pack("bebasneue").licenseUrl), {.body = "OFL"});
  auto a = launcher_->be().invoke_async("main", "download_font_pack", Json{{"id", "vt323"}});
  auto b = launcher_->be().invoke_async("main", "download_font_pack", Json{{"id", "bebasneue"}});
  // One fetches (its body held back), the other waits for the lock.
  ASSERT_TRUE(wait_until([&] { return server_.hits(first_font) + server_.hits(second_font) == 1; }));
  // Makes sure the second download has reached the lock. Without this wait, the single hit checked
  // below could just mean that it had not started yet.
  ASSERT_TRUE(wait_until([&] { return fonts::FONT_DOWNLOAD_LOCK.waiting() == 1; }));
  EXPECT_EQ(server_.hits(first_font) + server_.hits(second_font), 1);
  server_.release_held();
  ASSERT_TRUE(wait_until(
      [&] {
        bool done = false;
        // The answers are written on the main thread, so they are read there as well.
        launcher_->be().run_on_main_sync([&] { done = a->has_value() && b->has_value(); });
        return done;
      },
      20s));
  // The wait above has seen both answers, so dereferencing them is valid from here on.
  ASSERT_TRUE((*a)->ok) << (*a)->value.dump();
  ASSERT_TRUE((*b)->ok) << (*b)->value.dump();
  // Font then licence of one pack, then of the other.
  const auto requests = server_.requests();
  // Two packs with a font and a licence each give four requests. Any retry or extra fetch would
  // raise the number.
  ASSERT_EQ(requests.size(), 4u);
  // Skips the text up to the first space and compares the next 20 characters. Interleaved
  // downloads would put requests for different packs in the first two places.
  EXPECT_EQ(requests[0].substr(requests[0].find(' ') + 1).substr(0, 20),
            requests[1].substr(requests[1].find(' ') + 1).substr(0, 20));
  // Fetches one of the two packs again. The answer lists the whole store, and the repeated pack
  // does not appear twice.
  const Json last = download("vt323").value;
  EXPECT_EQ(last["downloadedIds"].size(), 2u);
}

}  // namespace
