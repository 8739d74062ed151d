// Streaming downloads against a loopback server: bodies into files with their
// digest, the limits, the stall time-out, cancellation, progress, and that a
// failure never touches the target or leaves a temporary behind.
#include "net/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/body_server.h"
#include "support/paths.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using util::ErrorCode;

constexpr uint64_t MiB = 1024 * 1024;
const std::string kOldContent = "the old content\n";

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << p;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    target_ = dir_.path() / "file.bin";
  }

  net::Client client(std::chrono::milliseconds total = 20s) {
    net::ClientOptions o;
    o.total_timeout = total;
    o.follow_redirects = true;
    auto c = net::Client::build(o);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  static net::Request get(std::string url) { return net::Request{"GET", std::move(url), {}, std::nullopt}; }

  void write_old_target() { write_text(target_, kOldContent); }

  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The target holds its old bytes and nothing else is in the folder.
  void expect_untouched() const {
    EXPECT_EQ(read_text(target_), kOldContent);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"file.bin"});
  }

  static std::string file_sha256(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    util::Sha256 hash;
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      hash.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    return hash.final_hex();
  }

  testsupport::BodyServer server_;
  testsupport::TempDir dir_;
  fs::path target_;
};

TEST_F(DownloadTest, LargeBodyStreamsIntoTheTargetWithItsDigest) {
  const uint64_t size = 64 * MiB;
  const std::string expected = testsupport::pattern_sha256(size);
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    write_old_target();
    std::string query = "/body?size=" + std::to_string(size) + (chunked ? "&chunked=1" : "");
    // Time is not what this checks: 64 MiB under ThreadSanitizer on a loaded machine took over 20 s.
    net::Download dl(client(120s), get(server_.url(query)), target_, {.max_bytes = size});
    auto r = dl.run();
    ASSERT_TRUE(r.has_value()) << r.error().log_text();
    EXPECT_EQ(dl.status(), 200);
    EXPECT_EQ(dl.received(), size);
    EXPECT_EQ(dl.announced(), chunked ? std::nullopt : std::optional<uint64_t>(size));
    EXPECT_EQ(dl.sha256(), expected);
    // Until the commit the target keeps its old bytes; the body waits beside it.
    EXPECT_EQ(read_text(target_), kOldContent);
    EXPECT_EQ(dl.temp_path().parent_path(), target_.parent_path());
    ASSERT_TRUE(dl.commit().has_value());
    EXPECT_EQ(fs::file_size(target_), size);
    EXPECT_EQ(file_sha256(target_), expected);
    EXPECT_EQ(folder_names(), std::vector<std::string>{"file.bin"});
  }
}

TEST_F(DownloadTest, RedirectIsFollowedToTheBody) {
  net::Download dl(client(), get(server_.url("/redirect?to=/body%3Fsize%3D1000")), target_,
                   {.max_bytes = 1000});
  ASSERT_TRUE(dl.run().has_value());
  EXPECT_EQ(dl.sha256(), testsupport::pattern_sha256(1000));
  ASSERT_TRUE(dl.commit().has_value());
  EXPECT_EQ(fs::file_size(target_), 1000u);
}

TEST_F(DownloadTest, StallTripsTheLowSpeedTimeOutWithinItsBound) {
  write_old_target();
  net::Download dl(client(20s), get(server_.url("/body?size=10000000&stall=65536")), target_,
                   {.max_bytes = 10 * MiB, .stall_timeout = 300ms});
  auto start = Clock::now();
  auto r = dl.run();
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::timeout) << r.error().log_text();
  EXPECT_EQ(dl.received(), 65536u);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  expect_untouched();
}

TEST_F(DownloadTest, TotalTimeOutEndsASlowBody) {
  write_old_target();
  // Data keeps coming (no stall), just too slowly for the total time-out.
  net::Download dl(client(400ms), get(server_.url("/body?size=1000000&piece=100&gap_ms=20")), target_,
                   {.max_bytes = MiB, .stall_timeout = 300ms});
  auto start = Clock::now();
  auto r = dl.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::timeout) << r.error().log_text();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_GT(dl.received(), 0u);
  expect_untouched();
}

TEST_F(DownloadTest, OverSizeBodiesAreRefusedOrCut) {
  struct Case {
    const char* name;
    std::string query;
    uint64_t limit;
    bool ok;
    std::optional<uint64_t> announced;
  };
  const std::vector<Case> cases = {
      {"announced over the limit", "/body?size=2097152", MiB, false, 2 * MiB},
      {"unannounced over the limit", "/body?size=2097152&chunked=1", MiB, false, std::nullopt},
      {"announced at the limit", "/body?size=1048576", MiB, true, MiB},
      {"unannounced at the limit", "/body?size=1048576&chunked=1", MiB, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_old_target();
    net::Download dl(client(), get(server_.url(c.query)), target_, {.max_bytes = c.limit});
    auto r = dl.run();
    EXPECT_EQ(dl.announced(), c.announced);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().log_text();
      EXPECT_EQ(dl.received(), c.limit);
      continue;  // not committed: dropping it leaves the target
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::too_large) << r.error().log_text();
    if (c.announced) {
      EXPECT_EQ(dl.received(), 0u) << "nothing of an announced over-size body is written";
    } else {
      EXPECT_LE(dl.received(), c.limit);
      EXPECT_GT(dl.received(), c.limit / 2) << "cut at the limit, not earlier";
    }
    expect_untouched();
  }
  expect_untouched();
}

TEST_F(DownloadTest, FailedTransferLeavesTheTargetAndNoTemporary) {
  struct Case {
    const char* name;
    std::string query;
    ErrorCode code;
    long status;
  };
  const std::vector<Case> cases = {
      {"connection dropped mid-body", "/body?size=4194304&cut=1048576", ErrorCode::failed, 200},
      {"chunked connection dropped mid-body", "/body?size=4194304&cut=1048576&chunked=1", ErrorCode::failed,
       200},
      {"status 500", "/status/500", ErrorCode::refused, 500},
      {"status 404", "/status/404", ErrorCode::refused, 404},
      {"redirect not followed", "/redirect?to=/body", ErrorCode::refused, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_old_target();
    net::ClientOptions o;
    o.total_timeout = 20s;
    net::Download dl(*net::Client::build(o), get(server_.url(c.query)), target_,
                     {.max_bytes = 8 * MiB, .stall_timeout = 5s});
    auto r = dl.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().log_text();
    EXPECT_EQ(dl.status(), c.status);
    EXPECT_TRUE(dl.sha256().empty());
    if (c.code == ErrorCode::refused) {
      EXPECT_NE(r.error().detail.find(net::status_text(c.status)), std::string::npos) << r.error().detail;
    }
    EXPECT_FALSE(dl.commit().has_value());
    EXPECT_FALSE(dl.keep().has_value());
    expect_untouched();
  }
}

TEST_F(DownloadTest, AcceptRuleDecidesWhichStatusesCarryTheFile) {
  // A caller that takes any status below 400 (a publisher's odd answers included).
  net::Download dl(client(), get(server_.url("/status/203")), target_,
                   {.max_bytes = MiB, .accept = [](long s) { return s < 400; }});
  ASSERT_TRUE(dl.run().has_value());
  EXPECT_EQ(dl.status(), 203);
  ASSERT_TRUE(dl.commit().has_value());
  EXPECT_EQ(read_text(target_), "no file here");
}

TEST_F(DownloadTest, CancelEndsPromptlyAndLeavesTheTarget) {
  write_old_target();
  std::stop_source stop;
  std::promise<void> first_bytes;
  bool signalled = false;
  net::DownloadOptions o{.max_bytes = 100 * MiB, .stall_timeout = 10s};
  o.cancel = stop.get_token();
  o.progress = [&](const net::Progress&) {
    if (!std::exchange(signalled, true)) first_bytes.set_value();
  };
  // A body that would take about a minute.
  net::Download dl(client(60s), get(server_.url("/body?size=50000000&piece=4096&gap_ms=5")), target_,
                   std::move(o));
  auto running = std::async(std::launch::async, [&] {
    auto r = dl.run();
    return std::make_pair(r, Clock::now());
  });
  ASSERT_EQ(first_bytes.get_future().wait_for(10s), std::future_status::ready);
  auto asked = Clock::now();
  stop.request_stop();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto [r, ended] = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::cancelled);
  EXPECT_LT(ended - asked, 500ms);
  expect_untouched();
}

TEST_F(DownloadTest, CancelBeforeTheStartSendsNothingToTheFile) {
  write_old_target();
  std::stop_source stop;
  stop.request_stop();
  net::DownloadOptions o{.max_bytes = MiB};
  o.cancel = stop.get_token();
  net::Download dl(client(), get(server_.url("/body?size=1000")), target_, std::move(o));
  auto r = dl.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::cancelled);
  expect_untouched();
}

TEST_F(DownloadTest, ProgressFollowsTheCallersRuleAndEndsWithAFinalCall) {
  struct Case {
    const char* name;
    std::string query;
    net::ProgressRule rule;
  };
  const std::vector<Case> cases = {
      {"byte step", "/body?size=8388608&piece=16384", {.min_step = MiB}},
      {"interval", "/body?size=409600&piece=40960&gap_ms=30&chunked=1", {.min_interval = 100ms}},
      {"every piece", "/body?size=409600&piece=40960&gap_ms=10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Call {
      net::Progress p;
      Clock::time_point at;
    };
    std::vector<Call> calls;
    net::DownloadOptions o{.max_bytes = 16 * MiB, .progress_rule = c.rule};
    o.progress = [&](const net::Progress& p) { calls.push_back({p, Clock::now()}); };
    net::Download dl(client(), get(server_.url(c.query)), target_, std::move(o));
    auto start = Clock::now();
    ASSERT_TRUE(dl.run().has_value());
    ASSERT_FALSE(calls.empty());
    const auto& last = calls.back().p;
    EXPECT_TRUE(last.final);
    EXPECT_EQ(last.done, dl.received());
    EXPECT_EQ(last.total, dl.announced());
    uint64_t prev_done = 0;
    auto prev_at = start;
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
      const auto& call = calls[i];
      EXPECT_FALSE(call.p.final);
      EXPECT_GE(call.p.done, prev_done);
      if (c.rule.min_step > 0) {
        EXPECT_GE(call.p.done - prev_done, c.rule.min_step);
      }
      if (c.rule.min_interval.count() > 0) {
        EXPECT_GE(call.at - prev_at, c.rule.min_interval);
      }
      prev_done = call.p.done;
      prev_at = call.at;
    }
    if (c.rule.min_step > 0) {
      EXPECT_LE(calls.size(), dl.received() / c.rule.min_step + 1);
    }
    // 10 pieces 30 ms apart: about 300 ms of body, so at most about three interval calls.
    if (c.rule.min_interval.count() > 0) {
      EXPECT_LE(calls.size(), 5u);
    }
    if (c.rule.min_step == 0 && c.rule.min_interval.count() == 0) {
      EXPECT_GE(calls.size(), 5u);
    }
  }
}

TEST_F(DownloadTest, KeepLeavesTheVerifiedTemporaryUnderTheCallersName) {
  write_old_target();
  fs::path fresh = dir_.path() / "file.mavrennew";
  write_text(fresh, std::string(5000, 'x'));  // left behind by an earlier run
  {
    net::Download dl(client(), get(server_.url("/body?size=3000")), target_,
                     {.max_bytes = MiB, .temp_path = fresh});
    ASSERT_TRUE(dl.run().has_value());
    auto kept = dl.keep();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, fresh);
  }
  EXPECT_EQ(file_sha256(fresh), testsupport::pattern_sha256(3000));
  EXPECT_EQ(read_text(target_), kOldContent);
}

TEST_F(DownloadTest, DroppedUncommittedDownloadRemovesItsTemporary) {
  write_old_target();
  {
    net::Download dl(client(), get(server_.url("/body?size=3000")), target_, {.max_bytes = MiB});
    ASSERT_TRUE(dl.run().has_value());
    EXPECT_NE(dl.sha256(), std::string(64, '0'));  // a caller whose digest differs walks away
    EXPECT_TRUE(fs::exists(dl.temp_path()));
  }
  expect_untouched();
}

TEST_F(DownloadTest, BadInputGivesAClearErrorBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string url;
    fs::path target;
    net::DownloadOptions options;
    std::vector<std::pair<std::string, std::string>> headers;
    ErrorCode code;
  };
  std::vector<Case> cases;
  cases.push_back({"malformed address", "http://[::1", target_, {.max_bytes = MiB}, {}, ErrorCode::invalid});
  cases.push_back(
      {"unsupported scheme", "ftp://127.0.0.1/x", target_, {.max_bytes = MiB}, {}, ErrorCode::invalid});
  cases.push_back({"missing folder",
                   server_.url("/body?size=10"),
                   dir_.path() / "nowhere" / "file.bin",
                   {.max_bytes = MiB},
                   {},
                   ErrorCode::not_found});
  cases.push_back({"target is a folder",
                   server_.url("/body?size=10"),
                   dir_.path(),
                   {.max_bytes = MiB},
                   {},
                   ErrorCode::invalid});
  cases.push_back({"no size limit", server_.url("/body?size=10"), target_, {}, {}, ErrorCode::invalid});
  cases.push_back({"temporary in another folder",
                   server_.url("/body?size=10"),
                   target_,
                   {.max_bytes = MiB, .temp_path = fs::temp_directory_path() / "x.mavrennew"},
                   {},
                   ErrorCode::invalid});
  cases.push_back({"header splitting",
                   server_.url("/body?size=10"),
                   target_,
                   {.max_bytes = MiB},
                   {{"Authorization", "Bearer s3cret\r\nX-Evil: 1"}},
                   ErrorCode::invalid});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_old_target();
    net::Download dl(client(), net::Request{"GET", c.url, c.headers, std::nullopt}, c.target,
                     std::move(c.options));
    auto r = dl.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().log_text();
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(r.error().log_text().find("s3cret"), std::string::npos);
    EXPECT_EQ(dl.status(), 0);
    expect_untouched();
  }
  EXPECT_EQ(server_.hits(), 0);
}

TEST_F(DownloadTest, RunsOnceAndCommitsOnce) {
  net::Download dl(client(), get(server_.url("/body?size=10")), target_, {.max_bytes = MiB});
  EXPECT_FALSE(dl.commit().has_value());
  ASSERT_TRUE(dl.run().has_value());
  EXPECT_EQ(dl.run().error().code, ErrorCode::invalid);
  ASSERT_TRUE(dl.commit().has_value());
  EXPECT_EQ(dl.commit().error().code, ErrorCode::invalid);
  EXPECT_EQ(fs::file_size(target_), 10u);
}

TEST_F(DownloadTest, SensitiveHeadersStayOutOfErrors) {
  net::Request request = get(server_.url("/status/401"));
  request.headers = {{"Authorization", "Bearer s3cret-token"},
                     {"Cookie", "jwt_session=s3cret-cookie"},
                     {"X-Mavren-Launcher-Key", "s3cret-key"}};
  net::Download dl(client(), request, target_, {.max_bytes = MiB});
  auto r = dl.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::refused);
  EXPECT_EQ(r.error().log_text().find("s3cret"), std::string::npos) << r.error().log_text();
}

// The in-memory client shares the request set-up and the exception-free callbacks.
TEST_F(DownloadTest, ClientSendKeepsItsLimitsAndRefusesHeaderSplitting) {
  net::ClientOptions o;
  o.total_timeout = 10s;
  o.max_body = MiB;
  auto c = net::Client::build(o);
  ASSERT_TRUE(c.has_value());
  auto ok = c->get(server_.url("/body?size=1048576&chunked=1"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(util::sha256_hex(ok->body), testsupport::pattern_sha256(MiB));
  for (const char* query : {"/body?size=1048577", "/body?size=1048577&chunked=1"}) {
    auto big = c->get(server_.url(query));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().code, ErrorCode::too_large);
  }
  auto split = c->send(net::Request{"GET", server_.url("/status/200"), {{"Cookie", "a\nb"}}, std::nullopt});
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().code, ErrorCode::invalid);
  auto status = c->get(server_.url("/status/503"));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 503);
  EXPECT_EQ(net::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(net::status_text(599), "599 <unknown status code>");
}

}  // namespace
