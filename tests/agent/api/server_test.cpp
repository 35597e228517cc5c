/*
 * Exercises the agent's local HTTP API over real sockets. Each test builds an ApiServer and
 * queries it through its Get, Post and Call helpers, or sends raw bytes with RawExchange and reads
 * the reply with StatusOf. The cases cover duration text, per-endpoint statistics, the routing
 * table and its redirects, CORS, size and time limits, /status while other handlers block, the
 * advertised address, and an early listener that answers before the server exists. Most checks are
 * table driven, with the row's name or input streamed into each expectation so a failure names its
 * row.
 */
#include <atomic>
#include <future>

#include "agent/api/duration.h"
#include "api_fixture.h"
#include "check/target.h"

namespace orvane::agentapi {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TestHttpServer;
using orvane::testing::TestRequest;
using orvane::testing::TestResponse;

// Each row is formatted, then parsed back inside JSON quotes, so format and parse must agree
// exactly. 3'723'000'000'001 ns prints as 1h2m3.000000001s, with all nine fraction digits. The
// INT64 limits show that hours are never carried into a larger unit.
TEST(DurationText, FormatsAndParsesLikeDurationTexts) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {800, "800ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {250'000'000, "250ms"},
      {1'234'567, "1.234567ms"},
      {1'000'000'000, "1s"},
      {12'500'000'000, "12.5s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-1'500, "-1.5\u00b5s"},
      {-90'000'000'000, "-1m30s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(c.ns)), c.text) << c.ns;
    auto back = JsonDuration::FromText(std::string("\"") + c.text + "\"");
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(back->value.count(), c.ns) << c.text;
  }
  struct Parse {
    const char* text;
    std::optional<int64_t> ns;
  };
  // Bare digits parse only for zero, and every other number needs a unit. A leading plus, a
  // leading dot and a trailing dot are accepted. 9999999999h is refused because about 3.6*10^22 ns
  // does not fit in int64.
  const Parse parses[] = {
      {"0", 0},           {"1h", 3'600'000'000'000}, {"1.5h", 5'400'000'000'000}, {"2us", 2'000},
      {"+3ms", 3'000'000}, {".5s", 500'000'000},     {"1m1s1ms", 61'001'000'000},  {"", std::nullopt},
      {"1", std::nullopt}, {"1x", std::nullopt},      {"s", std::nullopt},          {"9999999999h", std::nullopt},
      {"-", std::nullopt}, {"1.s", 1'000'000'000},
  };
  for (const auto& p : parses) {
    auto d = ParseDuration(p.text);
    EXPECT_EQ(d.has_value(), p.ns.has_value()) << p.text;
    if (d && p.ns) {
      EXPECT_EQ(d->count(), *p.ns) << p.text;
    }
  }
  // A JsonDuration assigned to JSON serializes as the same quoted text that FormatDuration
  // produces.
  json::OrderedJson j = JsonDuration{std::chrono::milliseconds(250)};
  EXPECT_EQ(j.dump(), "\"250ms\"");
}

TEST(EndpointStat, KeepsCountMaximumAndTruncatedMean) {
  endpointStat s;
  s.Add(200, 10ns);
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.avg_latency, s.max_latency);
  s.Add(200, 5ns);
  s.Add(404, 6ns);
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(s.max_latency.value, 10ns);
  // (5 + 10*1)/2 = 7 (7.5 truncated), then (6 + 7*2)/3 = 6 (6.67 truncated).
  EXPECT_EQ(s.avg_latency.value, 6ns);
  // Statuses are counted per code, and both latencies are written as duration text in a fixed key
  // order.
  EXPECT_EQ(s.ToJson().dump(), R"({"total":3,"statuses":{"200":2,"404":1},"max_latency":"10ns","avg_latency":"6ns"})");
  // A mean that times a large count passes 64 bits stays right.
  endpointStat big;
  // 10 s is 10^10 ns, and times 4*10^9 samples that is 4*10^19, far above the int64 limit of about
  // 9.2*10^18. The new mean must still come out at exactly 10 s.
  big.total = 4'000'000'000;
  big.avg_latency.value = std::chrono::seconds(10);
  big.Add(200, std::chrono::seconds(10));
  EXPECT_EQ(big.avg_latency.value, std::chrono::seconds(10));
}

// Targets go out as raw request lines, so no client normalizes them first. A known path with the
// wrong method gets 405 and an unknown path gets 404. A non-canonical path gets 301 to its cleaned
// form: slashes collapsed, dot segments removed even when percent-encoded (encoded slashes
// included), query kept, trailing slash dropped for /status but added for a cache entry.
TEST(ApiRoutes, AnswerRedirectOrRefuseByTable) {
  ApiServer api;
  struct Case {
    const char* raw;  // request line target, sent as is
    const char* method;
    int status;
    const char* location;  // "" when none is expected
  };
  const Case cases[] = {
      {"/", "GET", 200, ""},
      {"/status", "GET", 200, ""},
      {"/status", "POST", 405, ""},
      {"/ads/start", "GET", 405, ""},
      {"/nothing-here", "GET", 404, ""},
      {"/status/", "GET", 301, "/status"},
      {"/status/?a=1", "GET", 301, "/status?a=1"},
      {"/cache/abc-123", "GET", 301, "/cache/abc-123/"},
      {"//status", "GET", 301, "/status"},
      {"/a/../status", "GET", 301, "/status"},
      {"/./status", "GET", 301, "/status"},
      {"/%2e%2e/status", "GET", 301, "/status"},
      {"/cache/abc%2F..%2Fx/", "GET", 301, "/cache/x/"},
      {"/cache/ABC/", "GET", 404, ""},
      {"/cache/abc/a%20b", "GET", 404, ""},
      {"/player/", "GET", 200, ""},
      {"/debug/pprof", "GET", 200, ""},
  };
  for (const auto& c : cases) {
    const std::string raw = RawExchange(
        api.Port(), std::string(c.method) + " " + c.raw + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(raw), c.status) << c.method << " " << c.raw << "\n" << raw.substr(0, 300);
    if (*c.location) {
      EXPECT_NE(raw.find(std::string("Location: ") + c.location + "\r\n"), std::string::npos) << c.raw << "\n" << raw;
    }
  }
  // The root route answers with an empty JSON object.
  EXPECT_EQ(api.Get("/").body, "{}");
}

TEST(ApiStatistics, CountMatchedRequestsPerTarget) {
  ApiServer api;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(api.Get("/status").status, 200);
  ASSERT_EQ(api.Get("/is-registered?x=1").status, 200);
  ASSERT_EQ(api.Get("/is-registered").status, 200);
  ASSERT_EQ(api.Call("POST", "/status").status, 405);
  ASSERT_EQ(api.Get("/missing").status, 404);
  ASSERT_EQ(api.Post("/event", "{").status, 400);
  ASSERT_EQ(api.Call("OPTIONS", "/event", "", {{"Origin", "http://p"}, {"Access-Control-Request-Method", "POST"}}).status,
            204);

  // Entries sit under local_server and are keyed by the raw target with its query, so
  // /is-registered with and without ?x=1 are counted apart. The 405, the 404 and the preflight add
  // nothing, but the bad /event body counts its 400.
  auto all = api.collector->Collect();
  ASSERT_TRUE(all.contains("local_server")) << all.dump();
  const auto stats = all["local_server"];
  EXPECT_EQ(stats["/status"]["total"], 3);
  EXPECT_EQ(stats["/status"]["statuses"]["200"], 3);
  EXPECT_EQ(stats["/is-registered?x=1"]["total"], 1);
  EXPECT_EQ(stats["/is-registered?x=1"]["avg_latency"], stats["/is-registered?x=1"]["max_latency"]);
  EXPECT_EQ(stats["/is-registered"]["total"], 1);
  EXPECT_EQ(stats["/event"]["statuses"]["400"], 1);
  EXPECT_EQ(stats["/event"]["total"], 1) << "the preflight never reaches the routes";
  EXPECT_FALSE(stats.contains("/missing"));
  // Every entry's latencies must parse as duration text, and the maximum must be positive and at
  // least the mean.
  for (const auto& [target, s] : stats.items()) {
    auto max = JsonDuration::FromText(s["max_latency"].get<std::string>());
    auto avg = JsonDuration::FromText(s["avg_latency"].get<std::string>());
    ASSERT_TRUE(max && avg) << target;
    EXPECT_LE(avg->value, max->value) << target;
    EXPECT_GT(max->value.count(), 0) << target;
  }
}

TEST(ApiStatistics, DistinctTargetsAreBounded) {
  // With maxStatTargets at 3 and six distinct targets, three keep their own entries. The other
  // three are folded into kOtherTargets, which gives four keys and a total of 3 there.
  ApiServer api({}, [](ServerConfig& c) { c.options.maxStatTargets = 3; });
  for (int i = 0; i < 6; ++i) ASSERT_EQ(api.Get("/status?n=" + std::to_string(i)).status, 200);
  auto stats = api.collector->Collect()["local_server"];
  EXPECT_EQ(stats.size(), 4u) << stats.dump();
  EXPECT_EQ(stats[std::string(kOtherTargets)]["total"], 3);
}

// A preflight is OPTIONS with Access-Control-Request-Method, and it is answered with 204 before
// routing. A requested POST or PUT is echoed back with origin * and the requested headers. DELETE,
// or a header outside the allowed set, still gets 204 but no CORS headers. OPTIONS without that
// header goes to the router and gets 405. Any request with an Origin gets origin *.
TEST(ApiCors, AnyOriginAndPreflightAnsweredByTheLayer) {
  ApiServer api;
  struct Case {
    const char* name;
    std::string method;
    http::Headers headers;
    int status;
    const char* allowOrigin;
    const char* allowMethods;
    const char* allowHeaders;
  };
  const Case cases[] = {
      {"preflight of a JSON post", "OPTIONS",
       {{"Origin", "http://player.local"}, {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type, x-requested-with"}},
       204, "*", "POST", "content-type, x-requested-with"},
      {"preflight of a put", "OPTIONS",
       {{"Origin", "null"}, {"Access-Control-Request-Method", "PUT"}}, 204, "*", "PUT", ""},
      {"preflight of a delete", "OPTIONS",
       {{"Origin", "http://p"}, {"Access-Control-Request-Method", "DELETE"}}, 204, "", "", ""},
      {"preflight with a header not allowed", "OPTIONS",
       {{"Origin", "http://p"}, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "X-Secret"}},
       204, "", "", ""},
      {"plain options reaches the router", "OPTIONS", {{"Origin", "http://p"}}, 405, "*", "", ""},
      {"simple get", "GET", {{"Origin", "https://any.example"}}, 200, "*", "", ""},
      {"get without origin", "GET", {}, 200, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = api.Call(c.method, "/status", "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), c.allowMethods) << c.name;
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), c.allowHeaders) << c.name;
  }
}

// RawExchange waits up to 20 s, but each row must end within 15 s, so the server itself must cut
// the connection. Status 0 means the socket closed with no reply. The 1 GiB row sends a single
// body byte, so its 413 rests on Content-Length alone. The flood is 400 headers of about 70 bytes,
// roughly 28 KB in all.
TEST(ApiLimits, OversizedSlowAndFloodingClientsAreCutOff) {
  ApiServer api({}, [](ServerConfig& c) { c.options.readTimeout = 1s; });
  const std::string big(2 * 1024 * 1024, 'x');
  std::string flood = "GET /status HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 400; ++i) flood += "X-H" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
  flood += "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"2 MiB body", "POST /event HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       413},
      {"announced 1 GiB body", "POST /log HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n{", 413},
      {"header flood", flood, 431},
      {"request that never ends", "POST /event HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{", 0},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const std::string raw = RawExchange(api.Port(), c.bytes, 20s);
    EXPECT_EQ(StatusOf(raw), c.status) << c.name << "\n" << raw.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.name;
  }
  // A client that sends a byte a second is dropped once the read limit passes.
  std::future<std::string> trickle = std::async(std::launch::async, [&] {
    return RawExchange(api.Port(), "GET /sta", 20s);
  });
  // The request line never completes, so the future must finish within 15 s with no reply bytes. A
  // normal request afterwards must still succeed.
  EXPECT_EQ(trickle.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(trickle.get(), "");
  EXPECT_EQ(api.Get("/status").status, 200);
}

// The fallback spot points at a media server that holds each reply for 60 s, so all 64 /fallback
// requests stay inside their handlers. Once the media server has been asked at least once, ten
// /status polls must each return this process id and build version.
TEST(ApiConcurrency, StatusAnswersWithinTheWatchdogLimitWhileHandlersBlock) {
  // A fallback whose download hangs: every /fallback request waits for it.
  std::atomic<int> asked{0};
  TestHttpServer media([&](const TestRequest&) {
    ++asked;
    TestResponse r = TestResponse::Text("img", 200, "image/png");
    r.delay = 60s;
    return r;
  });
  ApiServer api;
  api.Deploy([&](client::Strategy& s) {
    auto* c = s.mutable_fallback()->add_spots()->mutable_content();
    c->set_url(media.BaseUrl() + "/slow.png");
    c->set_content_type("image/png");
    c->set_duration(10);
  });
  constexpr int kBlocked = 64;
  std::vector<std::future<long>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::async(std::launch::async, [&] {
      http::Request r;
      r.url = api.base + "/fallback";
      r.timeout = 120s;
      auto res = http::NewClient()->Do(r);
      // -1 marks a transport error, as opposed to an HTTP status.
      return res ? res->status : -1L;
    }));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return asked.load() >= 1; }, 10s));
  // The watchdog's own poll, with its 500 ms limit, while all of them hang.
  for (int i = 0; i < 10; ++i) {
    auto details = check::GetStatus(api.base + "/status");
    ASSERT_TRUE(details) << details.error().message;
    EXPECT_EQ(details->pid, ::getpid());
    EXPECT_EQ(details->version, build::kVersion);
  }
  // No blocked call may have finished during the polls. After the media server stops, each must
  // complete within 60 s.
  for (auto& f : blocked) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "the download still hangs";
  media.Stop();
  for (auto& f : blocked) EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
}

TEST(ApiAddress, AllInterfacesGivesCacheUrlsOfThatAddress) {
  TestHttpServer media([](const TestRequest&) { return TestResponse::Text("jpegbytes", 200, "image/jpeg"); });
  ApiServer api({}, [](ServerConfig& c) { c.address = "0.0.0.0:0"; });
  api.Deploy([&](client::Strategy& s) {
    auto* c = s.mutable_fallback()->add_spots()->mutable_content();
    c->set_url(media.BaseUrl() + "/a.jpg");
    c->set_content_type("image/jpeg");
  });
  auto r = api.Get("/fallback");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = json::Json::parse(r.body)["url"];
  EXPECT_TRUE(url.starts_with("http://0.0.0.0:" + std::to_string(api.Port()) + "/cache/")) << url;
}

TEST(ApiStartup, EarlyListenerAnswersStatusAndHoldsOtherRequestsUntilTheServerServes) {
  // The listener exists before any server. It answers /status itself, and reports an update only
  // after SetUpdater gives it an OfferedUpdate that holds one.
  auto listener = Listen("localhost:0");
  ASSERT_TRUE(listener) << listener.error().message;
  const std::string base = "http://" + (*listener)->Address();

  // No module exists yet: this process, this build, and no update.
  auto details = check::GetStatus(base + "/status");
  ASSERT_TRUE(details) << details.error().message;
  EXPECT_EQ(details->pid, ::getpid());
  EXPECT_EQ(details->version, build::kVersion);
  EXPECT_FALSE(details->update);
  auto offered = std::make_shared<OfferedUpdate>();
  offered->Offer(check::UpdateResponse{"http://updates/agent.exe", "99.0.0", "abc"});
  (*listener)->SetUpdater(offered);
  details = check::GetStatus(base + "/status");
  ASSERT_TRUE(details && details->update) << (details ? "no update" : details.error().message);
  EXPECT_EQ(details->update->version, "99.0.0");

  // Other routes wait for the server, then get its answer on the same port.
  auto pending = std::async(std::launch::async, [&] {
    http::Request r;
    r.url = base + "/is-registered";
    r.timeout = 30s;
    auto res = http::NewClient()->Do(r);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(-1L, res.error().message);
  });
  // After 300 ms the request must still be pending, which shows it is held rather than refused.
  // The ApiServer built on the same listener keeps the base address and answers the held request.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  ApiServer api({}, [&](ServerConfig& c) { c.listener = *listener; });
  EXPECT_EQ(api.base, base);
  auto answer = pending.get();
  EXPECT_EQ(answer.first, 200) << answer.second;
  EXPECT_EQ(answer.second, R"({"isRegistered":false})");
  EXPECT_EQ(api.Get("/status").status, 200);
}

}  // namespace
}  // namespace orvane::agentapi
