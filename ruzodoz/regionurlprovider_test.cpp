/*
 * Tests the URL parsing and the region provider, the latter mostly against a local HTTP server.
 * The provider tests share a fixture: Make() points a provider at the server, Advance() moves the
 * clock it reads, and sink_ gathers log lines, which TearDown() searches for the token. Counting
 * the server's requests shows whether a refresh was answered from the cache. A test that replaces
 * a process-wide setting has to put the default back, since later tests in the same process read
 * it.
 */
#include "ruzodoz/regionurlprovider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ruzodoz/http_testutil.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::LocalHTTPServer;
using testing::OK;

constexpr std::string_view kToken = "tok-SECRET-9f3a";

// The nearer region comes second, so a provider that sorted by distance would hand out b first and
// be caught. One distance is a quoted number and the other a bare one; both forms have to decode.
constexpr std::string_view kTwoRegions =
    R"({"regions":[{"region":"a","url":"wss://a.example","distance":"5"},)"
    R"({"region":"b","url":"wss://b.example","distance":1}]})";

// A provider pointed at the local server, with a clock the test moves.
class RegionProviderTest : public ::testing::Test {
 protected:
  // The provider's clock captures the fixture, so a provider from here must not be used after its
  // test ends.
  std::shared_ptr<regionURLProvider> Make(const LocalHTTPServer& server,
                                          core::Duration timeout = 5s) {
    RegionURLProviderParams p;
    p.httpClient.timeout = timeout;
    // Answers each lookup with nothing, so that the environment of the machine running the tests
    // cannot reach the client through this hook.
    p.httpClient.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    const std::string base = server.URL("");
    p.settingsURL = [base](std::string_view host) {
      return base + "/settings/regions?host=" + std::string(host);
    };
    p.logger = core::Logger(sink_);
    // Time stands still for the provider unless the test calls Advance(), which makes the 3 s
    // limit testable to the millisecond.
    p.now = [this] { return base_ + core::Duration(offset_.load()); };
    return newRegionURLProvider(std::move(p));
  }
  void Advance(core::Duration d) { offset_ += d.count(); }
  // Runs after each test of the fixture, so a token logged on a success or a failure path alike is
  // caught.
  void TearDown() override {
    EXPECT_EQ(sink_->Dump().find(kToken), std::string::npos) << "the token reached a log line";
  }

  std::shared_ptr<core::MemoryLogSink> sink_ = std::make_shared<core::MemoryLogSink>();
  const core::SteadyTime base_ = core::SteadyNow();
  // Atomic because the clock is read from several threads in the concurrent test.
  std::atomic<int64_t> offset_{0};
  const std::string host_ = "proj.ruzodoz.cloud";
};

TEST(ParseCloudURL, Cases) {
  struct Case {
    const char* url;
    const char* host;     // expected host, or nullptr for an error
    bool not_cloud;       // the error is ErrNotCloudURL
    const char* message;  // for a parse error: a piece of the text
  };
  const Case cases[] = {
      {"wss://proj.ruzodoz.cloud:7880/rtc?x=1", "proj.ruzodoz.cloud", false, nullptr},
      {"https://a.b.ruzodoz.run", "a.b.ruzodoz.run", false, nullptr},
      {"ws://user:pw@proj.ruzodoz.cloud:443/", "proj.ruzodoz.cloud", false, nullptr},
      {"wss://proj.ruzodoz.cloud:", "proj.ruzodoz.cloud", false, nullptr},
      {"wss://example.com", nullptr, true, nullptr},
      {"wss://evilruzodoz.cloud", nullptr, true, nullptr},
      {"wss://proj.ruzodoz.cloud.example.com", nullptr, true, nullptr},
      {"proj.ruzodoz.cloud", nullptr, true, nullptr},
      {"proj.ruzodoz.cloud/rtc", nullptr, true, nullptr},
      {"mailto:proj.ruzodoz.cloud", nullptr, true, nullptr},
      {"wss:///path", nullptr, true, nullptr},
      {"", nullptr, true, nullptr},
      {"wss://[::1]:7880", nullptr, true, nullptr},
      {"://proj.ruzodoz.cloud", nullptr, false, "missing protocol scheme"},
      {"wss://proj.ruzodoz.cloud:78a0", nullptr, false, "invalid port \":78a0\" after host"},
      {"wss://bad host.ruzodoz.cloud", nullptr, false, "invalid character \" \" in host name"},
      {"wss://proj.ruzodoz.cloud/%zz", nullptr, false, "invalid URL escape \"%zz\""},
      {"wss://[::1", nullptr, false, "missing ']' in host"},
      {"wss://proj\n.ruzodoz.cloud", nullptr, false, "invalid control character in URL"},
      {"1ws:proj.ruzodoz.cloud", nullptr, false, "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parseCloudURL(c.url);
    if (c.host) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.host);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.not_cloud) {
      EXPECT_TRUE(core::Is(r.error(), ErrNotCloudURL)) << r.error().Text();
      EXPECT_EQ(r.error().Text(), "not a cloud url");
    } else {
      const std::string prefix = "invalid server url (" + std::string(c.url) + "): ";
      // rfind() with position 0 can match only at the start, so a result of 0 means that the text
      // begins with the prefix.
      EXPECT_EQ(r.error().Text().rfind(prefix, 0), 0u) << r.error().Text();
      EXPECT_NE(r.error().Text().find(c.message), std::string::npos) << r.error().Text();
      EXPECT_FALSE(core::Is(r.error(), ErrNotCloudURL));
    }
  }
}

TEST(ParseCloudURL, ReplaceableSettings) {
  // Accepts only loopback addresses, so the hosted URL must now fail: a replacement takes over
  // from the suffix check and does not add to it.
  SetIsCloud([](std::string_view h) { return h == "::1" || h == "127.0.0.1"; });
  auto v6 = parseCloudURL("wss://[::1]:7880/rtc");
  auto v4 = parseCloudURL("ws://127.0.0.1:7880");
  auto hosted = parseCloudURL("wss://proj.ruzodoz.cloud");
  // Restored before the first ASSERT, which would leave the test on failure and let the
  // replacement leak into later tests.
  SetIsCloud(nullptr);
  ASSERT_TRUE(v6) << v6.error().Text();
  EXPECT_EQ(*v6, "::1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, "127.0.0.1");
  EXPECT_FALSE(hosted);
  EXPECT_TRUE(parseCloudURL("wss://proj.ruzodoz.cloud")) << "default restored";

  EXPECT_EQ(regionSettingsURL("proj.ruzodoz.cloud"),
            "https://proj.ruzodoz.cloud/settings/regions");
  SetRegionSettingsURL([](std::string_view h) { return "http://127.0.0.1:1/" + std::string(h); });
  EXPECT_EQ(regionSettingsURL("x"), "http://127.0.0.1:1/x");
  SetRegionSettingsURL(nullptr);
  EXPECT_EQ(regionSettingsURL("x"), "https://x/settings/regions");
}

TEST_F(RegionProviderTest, FetchesAndPopsInServerOrder) {
  LocalHTTPServer server([](int) { return OK(std::string(kTwoRegions)); });
  auto p = Make(server);
  ASSERT_FALSE(p->RefreshRegionSettings(host_, kToken));
  ASSERT_EQ(server.Requests(), 1);
  const std::string head = server.Heads()[0];
  EXPECT_EQ(head.rfind("GET /settings/regions?host=proj.ruzodoz.cloud HTTP/1.1\r\n", 0), 0u)
      << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n"),
            std::string::npos)
      << head;
  // The first and the last match are the same, so the header is sent just once.
  EXPECT_EQ(head.find("Authorization"), head.rfind("Authorization"));

  // The server's order, not the distance.
  EXPECT_EQ(p->PopBestURL(host_, kToken).value_or("?"), "wss://a.example");
  // An empty token works here, because a pop sends no request.
  EXPECT_EQ(p->PopBestURL(host_, "").value_or("?"), "wss://b.example");
  auto third = p->PopBestURL(host_, kToken);
  ASSERT_FALSE(third);
  EXPECT_TRUE(core::Is(third.error(), ErrNoRegionsAvailable));
  EXPECT_EQ(third.error().Text(), "no regions available");
  // A host that was never refreshed has no item and gives the same kind of failure as a used-up
  // list.
  EXPECT_FALSE(p->PopBestURL("other.ruzodoz.cloud", kToken));
}

TEST_F(RegionProviderTest, CacheFreshForThreeSeconds) {
  LocalHTTPServer server([](int) { return OK(std::string(kTwoRegions)); });
  auto p = Make(server);
  ASSERT_FALSE(p->RefreshRegionSettings(host_, kToken));
  ASSERT_EQ(p->PopBestURL(host_, kToken).value_or("?"), "wss://a.example");

  // The item was stored at offset 0. At 2999 ms its age is below 3 s and no request goes out; one
  // more millisecond makes the age exactly 3 s, which no longer counts as fresh.
  Advance(2999ms);
  ASSERT_FALSE(p->RefreshRegionSettings(host_, kToken));
  EXPECT_EQ(server.Requests(), 1);
  // A fresh item keeps its partly used list.
  EXPECT_EQ(p->PopBestURL(host_, kToken).value_or("?"), "wss://b.example");
  EXPECT_FALSE(p->PopBestURL(host_, kToken));

  Advance(1ms);  // 3 s since the store
  ASSERT_FALSE(p->RefreshRegionSettings(host_, kToken));
  EXPECT_EQ(server.Requests(), 2);
  // The second fetch replaced the used-up list, so handing out starts again at the first URL.
  EXPECT_EQ(p->PopBestURL(host_, kToken).value_or("?"), "wss://a.example");

  // Another host has an item of its own.
  ASSERT_FALSE(p->RefreshRegionSettings("other.ruzodoz.run", kToken));
  EXPECT_EQ(server.Requests(), 3);
  // The refill at 3 s has lost only its first URL, and the fetch for the other host did not reset
  // it, so b is next.
  EXPECT_EQ(p->PopBestURL(host_, kToken).value_or("?"), "wss://b.example");
}

TEST_F(RegionProviderTest, FailuresCacheNothing) {
  struct Case {
    const char* name;
    LocalHTTPServer::Answer answer;
    std::string text;  // the whole text, or its start when `prefix_only`
    bool prefix_only;
  };
  const std::string decode = "refreshRegionSettings failed to decode region settings: ";
  // The 503 row carries a usable list to show that the body counts only with status 200. The
  // decode rows compare just the start of the text, because the rest is the JSON parser's own
  // wording.
  const Case cases[] = {
      {"401", {401, "Unauthorized", "{}"},
       "refreshRegionSettings failed to fetch region settings. http status: 401 Unauthorized",
       false},
      {"404", {404, "Not Found", ""},
       "refreshRegionSettings failed to fetch region settings. http status: 404 Not Found", false},
      {"503 with regions", {503, "Service Unavailable", std::string(kTwoRegions)},
       "refreshRegionSettings failed to fetch region settings. http status: 503 Service "
       "Unavailable",
       false},
      {"unknown field", OK(R"({"regions":[],"extra":1})"), decode, true},
      {"unknown nested field", OK(R"({"regions":[{"url":"wss://a","zone":"x"}]})"), decode, true},
      {"not json", OK("<html>hello</html>"), decode, true},
      {"wrong type", OK(R"({"regions":5})"), decode, true},
      {"truncated", OK(R"({"regions":[{"url":"wss://a")"), decode, true},
      {"empty body", OK(""), decode, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, so that the request count starts from zero.
    LocalHTTPServer server([&](int) { return c.answer; });
    auto p = Make(server);
    core::Error err = p->RefreshRegionSettings(host_, kToken);
    ASSERT_TRUE(err);
    if (c.prefix_only) {
      EXPECT_EQ(err.Text().rfind(c.text, 0), 0u) << err.Text();
      EXPECT_GT(err.Text().size(), c.text.size()) << "the decoder's reason is missing";
    } else {
      EXPECT_EQ(err.Text(), c.text);
    }
    EXPECT_EQ(err.Text().find(kToken), std::string::npos);
    EXPECT_TRUE(core::Is(p->PopBestURL(host_, kToken).error(), ErrNoRegionsAvailable));
    // Nothing cached: the next refresh asks again.
    EXPECT_TRUE(p->RefreshRegionSettings(host_, kToken));
    // The test clock has not moved, so an item stored by the failed refresh would still be fresh
    // and would have kept the count at 1.
    EXPECT_EQ(server.Requests(), 2);
  }
}

TEST_F(RegionProviderTest, FailedRefreshKeepsTheOldItem) {
  // The handler gets the index of the request, counted from 0: the first one succeeds and later
  // ones fail.
  LocalHTTPServer server([](int i) {
    return i == 0 ? OK(std::string(kTwoRegions))
                  : LocalHTTPServer::Answer{500, "Internal Server Error", ""};
  });
  auto p = Make(server);
  ASSERT_FALSE(p->RefreshRegionSettings(host_, kToken));
  Advance(10s);
  EXPECT_TRUE(p->RefreshRegionSettings(host_, kToken));
  // The item is 10 s old by now, but a pop does not look at the age, so the old list still serves.
  EXPECT_EQ(p->PopBestURL(host_, kToken).value_or("?"), "wss://a.example");
}

TEST_F(RegionProviderTest, EmptyListIsStoredAndWarned) {
  LocalHTTPServer server([](int) { return OK(R"({"regions":[]})"); });
  auto p = Make(server);
  ASSERT_FALSE(p->RefreshRegionSettings(host_, kToken));
  auto lines = sink_->Find("no regions returned");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::LogLevel::kWarn);
  EXPECT_EQ(lines[0].Field("cloudHostname"), host_);
  // The stored empty list is fresh like any other, so this succeeds without a second request.
  ASSERT_FALSE(p->RefreshRegionSettings(host_, kToken));
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_TRUE(core::Is(p->PopBestURL(host_, kToken).error(), ErrNoRegionsAvailable));
}

TEST_F(RegionProviderTest, TransportFailuresAreBounded) {
  {
    // A server that reads the request and never answers: the client's timeout ends it.
    LocalHTTPServer server([](int) { return LocalHTTPServer::Answer{.hang = true}; });
    auto p = Make(server, 300ms);
    // Measured on the real clock, since the fixture's own does not move by itself.
    const auto start = std::chrono::steady_clock::now();
    core::Error err = p->RefreshRegionSettings(host_, kToken);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    // Leaves a slow machine plenty of room over 300 ms, yet stays under the default of 5 s, so a
    // provider that ignored the given timeout would fail here.
    EXPECT_LT(took, 4s) << "the request outlived its 300 ms timeout: " << err.Text();
    EXPECT_EQ(err.Text().find(kToken), std::string::npos);
    EXPECT_FALSE(p->PopBestURL(host_, kToken));
  }
  {
    // Nobody listening on the port any more.
    uint16_t port;
    {
      // Lives only long enough to get a port number; the end of the block destroys the server
      // before the request is made.
      LocalHTTPServer gone([](int) { return OK(""); });
      port = gone.port();
    }
    RegionURLProviderParams params;
    params.httpClient.timeout = 2s;
    params.settingsURL = [port](std::string_view) {
      return "http://127.0.0.1:" + std::to_string(port) + "/settings/regions";
    };
    params.logger = core::Logger(sink_);
    auto p = newRegionURLProvider(std::move(params));
    core::Error err = p->RefreshRegionSettings(host_, kToken);
    ASSERT_TRUE(err);
    // A transport error is returned as it came, so the text starts with the method and the URL and
    // not with the refreshRegionSettings prefix.
    EXPECT_EQ(err.Text().rfind("GET http://127.0.0.1:", 0), 0u) << err.Text();
  }
  {
    // A body far beyond any region list.
    LocalHTTPServer server([](int) {
      // 3 << 20 is 3145728 characters, three times the default max_body of 1 << 20, which Make()
      // leaves alone. The JSON is well formed and uses a known field, so the size is what makes
      // the refresh fail.
      return OK(R"({"regions":[{"region":")" + std::string(3 << 20, 'r') + R"("}]})");
    });
    auto p = Make(server);
    EXPECT_TRUE(p->RefreshRegionSettings(host_, kToken));
    EXPECT_FALSE(p->PopBestURL(host_, kToken));
  }
}

TEST_F(RegionProviderTest, UnusableSettingsURL) {
  RegionURLProviderParams params;
  // Fails the parse that comes ahead of the fetch, which is why this test needs no server.
  params.settingsURL = [](std::string_view) { return std::string("not a url"); };
  auto p = newRegionURLProvider(std::move(params));
  core::Error err = p->RefreshRegionSettings(host_, kToken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("refreshRegionSettings failed to create request: ", 0), 0u)
      << err.Text();
}

TEST_F(RegionProviderTest, ProcessWideSettingsURLIsUsed) {
  LocalHTTPServer server([](int) { return OK(std::string(kTwoRegions)); });
  const std::string base = server.URL("");
  SetRegionSettingsURL([base](std::string_view h) { return base + "/r/" + std::string(h); });
  // settingsURL stays empty on purpose: a provider's own function would take precedence over the
  // process-wide one.
  RegionURLProviderParams params;
  params.logger = core::Logger(sink_);
  auto p = newRegionURLProvider(std::move(params));
  core::Error err = p->RefreshRegionSettings(host_, kToken);
  // Put back before the ASSERT below can leave the test.
  SetRegionSettingsURL(nullptr);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(server.Requests(), 1);
  EXPECT_EQ(server.Heads()[0].rfind("GET /r/proj.ruzodoz.cloud ", 0), 0u);
}

// Pops and refreshes from several threads: every URL is handed out exactly once.
TEST_F(RegionProviderTest, ConcurrentPopsHandOutEachURLOnce) {
  std::string body = R"({"regions":[)";
  constexpr int kRegions = 200;
  for (int i = 0; i < kRegions; ++i) {
    if (i) body += ",";
    body += R"({"region":"r)" + std::to_string(i) + R"(","url":"wss://r)" + std::to_string(i) +
            R"(.example","distance":")" + std::to_string(i) + "\"}";
  }
  body += "]}";
  LocalHTTPServer server([&](int) { return OK(body); });
  // The clock is never advanced, so the first list stays fresh throughout. A second fetch would
  // refill it and hand URLs out twice.
  auto p = Make(server);
  ASSERT_FALSE(p->RefreshRegionSettings(host_, kToken));

  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        EXPECT_FALSE(p->RefreshRegionSettings(host_, kToken));  // fresh: no request
        auto url = p->PopBestURL(host_, kToken);
        // The list only shrinks here, so a failed pop means that it is used up and the thread can
        // end.
        if (!url) return;
        std::lock_guard lock(mu);
        got.push_back(*url);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.Requests(), 1);
  ASSERT_EQ(got.size(), static_cast<size_t>(kRegions));
  // A set drops duplicates; equal sizes together with the count of 200 show that no URL was lost
  // or repeated.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
}  // namespace ruzodoz
