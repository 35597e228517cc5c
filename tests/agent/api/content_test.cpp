/*
 * Checks the agent API end to end through ApiServer: the status, registration and config answers,
 * the texts for missing modules, how player events and log lines are checked and where they land,
 * and how fallback content is picked, downloaded once, cached and served. Media files come from a
 * TestHttpServer, so downloads can be counted or made to fail. Strategies are built with Deploy
 * and addContent. Each test checks both the HTTP answer and its side effect: stored events,
 * captured log lines or cached files.
 */
#include <zip.h>

#include "api_fixture.h"

namespace orvane::agentapi {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TestHttpServer;
using orvane::testing::TestRequest;
using orvane::testing::TestResponse;

// The exact 404 body for a strategy whose fallback loop has no qualifying image or video; the
// trailing newline is part of the answer.
const std::string kFallbackMissing =
    "No fallback content specified in the strategy, please make sure you have at least one image in the fallback loop.\n";

// Writes a zip at scratch, replacing any file already there, and returns its bytes. A name ending
// in "/" becomes a directory entry. Other entries take their content from the strings in files,
// which libzip reads only at zip_close, so those strings must stay alive until then.
std::string zipOf(const std::string& scratch, const std::vector<std::pair<std::string, std::string>>& files) {
  int err = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : files) {
    if (name.ends_with("/")) {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  return testing::ReadFile(scratch);
}

// Appends one spot holding a single content item to the fallback loop. The order of calls sets the
// order of spots, which the fallback tests rely on. duration is 0 unless given.
void addContent(client::Strategy& s, const std::string& url, const std::string& type, uint32_t duration = 0) {
  auto* c = s.mutable_fallback()->add_spots()->mutable_content();
  c->set_url(url);
  c->set_content_type(type);
  c->set_duration(duration);
}

TEST(StatusEndpoints, StatusRegistrationAndConfig) {
  ApiServer api;
  auto status = api.Get("/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type"), "application/json");
  // The body is compared as exact text, so key order and the null update are pinned along with the
  // values. The pid must be this test's own, since the server runs in this process.
  EXPECT_EQ(status.body, R"({"pid":)" + std::to_string(::getpid()) + R"(,"version":"2.45.2","update":null})");
  // Setting an offer on the fixture's updater changes the next /status answer without a restart.
  api.updater->Offer(check::UpdateResponse{"https://u.example/agent.exe", "2.46.0", "ab12"});
  EXPECT_EQ(json::Json::parse(api.Get("/status").body)["update"],
            (json::Json{{"url", "https://u.example/agent.exe"}, {"version", "2.46.0"}, {"hash", "ab12"}}));

  EXPECT_EQ(api.Get("/is-registered").body, R"({"isRegistered":false})");
  // Once the id, code and registered flag are set, the same route answers true, so it reads the
  // registrator on each request.
  ASSERT_TRUE(api.registrator->SetIdAndCode("dev-1", "code"));
  ASSERT_TRUE(api.registrator->SetRegistered());
  EXPECT_EQ(api.Get("/is-registered").body, R"({"isRegistered":true})");

  // Before any deployment the route answers an empty object rather than an error.
  EXPECT_EQ(api.Get("/config").body, "{}");
  api.Deploy([](client::Strategy& s) {
    auto& uas = (*s.mutable_application_params())[std::string(build::kUasAppName)];
    (*uas.mutable_fields())["display_id"].set_string_value("lobby");
    (*uas.mutable_fields())["slots"].set_number_value(4);
  });
  // The UAS fields come back as a flat JSON object: the string stays a string and the number 4
  // stays a number.
  EXPECT_EQ(json::Json::parse(api.Get("/config").body), (json::Json{{"display_id", "lobby"}, {"slots", 4}}));
}

TEST(StatusEndpoints, MissingModulesAnswerTheirOwnText) {
  // Every module except the queue is left out, so each route below reaches its own missing-module
  // answer.
  ApiServer api(Modules{.publisher = false, .parameters = false, .registrator = false, .updater = false});
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // /config is the one route that still answers 200 with an empty object when the parameter
  // manager is missing.
  const Case cases[] = {
      {"GET", "/status", 500, "Unable to get the updater\n"},
      {"GET", "/is-registered", 500, "Unable to get the registrator\n"},
      {"GET", "/fallback", 500, "Failed to get the parameter manager.\n"},
      {"POST", "/fallback/confirm", 500, "Failed to get the parameter manager.\n"},
      {"POST", "/event", 500, "Unable to get the event publisher\n"},
      {"GET", "/config", 200, "{}"},
  };
  for (const auto& c : cases) {
    // The same body goes to every route, GETs included. It is a valid event, so the /event answer
    // comes from the missing publisher and not from the body checks.
    auto r = api.Call(c.method, c.target, R"({"name":"x","severity":"info"})");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // This second server lacks only the publisher. With an image spot deployed, confirm gets past
  // the fallback check (a strategy with only a PDF gets 404, as the next test shows) and reports
  // the missing publisher instead.
  ApiServer noPublisher(Modules{.publisher = false});
  noPublisher.Deploy([](client::Strategy& s) { addContent(s, "http://127.0.0.1:1/a.png", "image/png"); });
  auto r = noPublisher.Post("/fallback/confirm", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to get the event publisher.\n");
}

TEST(PlayerChannels, EventsAreCheckedThenStored) {
  ApiServer api;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // exact, or the prefix when it ends with "*"
  };
  // A 64-byte name and a 512-byte message pass while 65 and 513 bytes fail, so both limits are
  // inclusive. Severity must be lower case and present.
  const Case cases[] = {
      {"valid", R"({"name":"screen-on","severity":"warning","message":"m","other":1})", 200, "{}"},
      {"64-byte name", R"({"name":")" + std::string(64, 'n') + R"(","severity":"info"})", 200, "{}"},
      {"65-byte name", R"({"name":")" + std::string(65, 'n') + R"(","severity":"info"})", 400, "Invalid event name\n"},
      {"empty name", R"({"severity":"info"})", 400, "Invalid event name\n"},
      {"512-byte message", R"({"name":"x1x","severity":"info","message":")" + std::string(512, 'm') + R"("})", 200, "{}"},
      {"513-byte message", R"({"name":"abc","severity":"info","message":")" + std::string(513, 'm') + R"("})", 400,
       "Invalid event message\n"},
      {"capital severity", R"({"name":"abc","severity":"Warning"})", 400, "Invalid event severity\n"},
      {"no severity", R"({"name":"abc"})", 400, "Invalid event severity\n"},
      {"empty body", "", 400, "Invalid request body: EOF\n"},
      {"not JSON", "name=abc", 400, "Invalid request body: *"},
      {"array", "[1]", 400, "Invalid request body: *"},
      {"name of the wrong type", R"({"name":5,"severity":"info"})", 400, "Invalid request body: *"},
  };
  // Answers marked "*" fix only the prefix, since the parser's own error text follows it, but
  // every error body must still end in a newline.
  for (const auto& c : cases) {
    auto r = api.Post("/event", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.answer.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << c.name << ": " << r.body;
      EXPECT_TRUE(r.body.ends_with("\n")) << c.name;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.name;
    }
  }
  // Only the three accepted events are stored: the valid one, the 64-byte name and the 512-byte
  // message. Each carries source "player", and an extra field such as "other" did not block
  // storage.
  auto stored = api.StoredEvents();
  ASSERT_EQ(stored.size(), 3u);
  json::Json screenOn;
  for (const auto& e : stored) {
    EXPECT_EQ(e["source"], "player");
    if (e["name"] == "screen-on") screenOn = e;
  }
  EXPECT_EQ(screenOn["severity"], "warning");
  EXPECT_EQ(screenOn["message"], "m");

  // An event the store cannot keep (a full or read-only disk) is refused, not
  // answered as taken.
  ASSERT_TRUE(api.events->Close().has_value());
  auto r = api.Post("/event", R"({"name":"screen-off","severity":"info","message":"m"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("Failed to write the event to the db: ")) << r.body;
}

TEST(PlayerChannels, LogLinesGoToTheAgentLog) {
  ApiServer api;
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* answer;
    const char* level;  // "" when nothing is written
  };
  // A debug line is written at info level. An unknown level is accepted with 200 but writes
  // nothing. A missing tag, or an extra that is not an object, refuses the line with 400.
  const Case cases[] = {
      {"info", R"({"tag":"AgentPlayer","level":"info","message":"line-info","extra":{"k":1}})", 200, "{}", "info"},
      {"debug", R"({"tag":"AgentPlayer","level":"debug","message":"line-debug"})", 200, "{}", "info"},
      {"warn", R"({"tag":"AgentPlayer","level":"warn","message":"line-warn"})", 200, "{}", "warn"},
      {"error", R"({"tag":"AgentPlayer","level":"error","message":"line-error"})", 200, "{}", "error"},
      {"unknown level", R"({"tag":"AgentPlayer","level":"warning","message":"line-warning"})", 200, "{}", ""},
      {"no tag", R"({"level":"info","message":"line-notag"})", 400, "Invalid log tag\n", ""},
      {"extra not an object", R"({"tag":"t","level":"info","message":"line-bad","extra":[1]})", 400, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = api.Post("/log", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.answer != nullptr) {
      EXPECT_EQ(r.body, c.answer) << c.name;
    } else {
      EXPECT_TRUE(r.body.starts_with("Invalid request body: ")) << r.body;
    }
    // Each case has its own message, so the captured log can be searched for just that line.
    const std::string message = json::Json::parse(c.body)["message"];
    auto lines = api.log->With(message);
    // An empty level means no line may exist for this message.
    if (*c.level) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0]["level"], c.level) << c.name;
      EXPECT_EQ(lines[0]["tag"], "AgentPlayer") << c.name;
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
  // The extra object is passed into the log line unchanged.
  EXPECT_EQ(api.log->With("line-info")[0]["extra"], (json::Json{{"k", 1}}));
}

TEST(Fallback, FirstImageOrVideoIsCachedAndServedFromDisk) {
  const std::string video(300 * 1024, 'v');
  std::atomic<int> downloads{0};
  // Every request counts as a download. Only clip.mp4 is served; any other path answers 500.
  TestHttpServer media([&](const TestRequest& req) {
    ++downloads;
    if (req.path == "/clip.mp4") return TestResponse::Text(video, 200, "video/mp4");
    return TestResponse::Text("nope", 500);
  });
  ApiServer api;
  // Before Deploy there is no configuration, and /fallback answers 404.
  EXPECT_EQ(api.Get("/fallback").status, 404) << "no configuration yet";
  // The spots in order are a content group, a PDF, the video, then an image. The video is the one
  // chosen, so a group's contents and types other than image or video are passed over, and the
  // first qualifying spot wins over the later image.
  api.Deploy([&](client::Strategy& s) {
    auto* group = s.mutable_fallback()->add_spots()->mutable_content_group();
    auto* inGroup = group->add_contents();
    inGroup->set_url(media.BaseUrl() + "/grouped.png");
    inGroup->set_content_type("image/png");
    addContent(s, media.BaseUrl() + "/doc.pdf", "application/pdf");
    addContent(s, media.BaseUrl() + "/clip.mp4", "video/mp4", 15000);
    addContent(s, media.BaseUrl() + "/later.png", "image/png");
  });
  auto r = api.Get("/fallback");
  ASSERT_EQ(r.status, 200) << r.body;
  auto answer = json::Json::parse(r.body);
  // The first 40 bytes pin the key order (contentType before duration) and the start of the
  // duration value; the rest is parsed as JSON.
  EXPECT_EQ(r.body.substr(0, 40), R"({"contentType":"video/mp4","duration":15)");
  const std::string url = answer["url"];
  ASSERT_TRUE(url.starts_with(api.base + "/cache/")) << url;
  EXPECT_EQ(json::Json::parse(api.Get("/fallback").body)["url"], url) << "a second call finds the cached copy";
  // One download across two /fallback calls: the second answer comes from the cache, and no other
  // spot was fetched.
  EXPECT_EQ(downloads.load(), 1);

  // The cached file is served under the URL plus a trailing slash, with its media type and exact
  // length. Without the slash the server answers 301 to the slashed form.
  auto file = api.Get(url.substr(api.base.size()) + "/");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(file.Header("Content-Length"), std::to_string(video.size()));
  EXPECT_EQ(file.body, video);
  auto redirect = api.Get(url.substr(api.base.size()));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), url.substr(api.base.size()) + "/");

  // The confirm body is not parsed: "ignored" is not JSON and still gets 200. The stored event
  // names the chosen URL and has the UAS app as its source rather than "player".
  ASSERT_EQ(api.Post("/fallback/confirm", "ignored").status, 200);
  auto events = api.StoredEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "content-rendered");
  EXPECT_EQ(events[0]["message"], media.BaseUrl() + "/clip.mp4");
  EXPECT_EQ(events[0]["source"], build::kUasAppName);
  EXPECT_EQ(events[0]["severity"], "info");
}

TEST(Fallback, NoQualifyingSpotOrFailedDownload) {
  // Every request answers 404, so any download attempt fails.
  TestHttpServer media([](const TestRequest&) { return TestResponse::Text("gone", 404); });
  ApiServer api;
  api.Deploy([&](client::Strategy& s) { addContent(s, media.BaseUrl() + "/doc.pdf", "application/pdf"); });
  // With only a PDF spot, GET /fallback and POST /fallback/confirm both give the same 404 text.
  for (const char* method : {"GET", "POST"}) {
    auto r = api.Call(method, std::string(method) == "GET" ? "/fallback" : "/fallback/confirm");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, kFallbackMissing) << method;
  }
  // Redeploying replaces the strategy. A spot now qualifies but its download fails, which gives a
  // 500 and one warning carrying the failed URL.
  api.Deploy([&](client::Strategy& s) { addContent(s, media.BaseUrl() + "/missing.png", "image/png"); });
  auto r = api.Get("/fallback");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to cache the fallback content.\n");
  auto warned = api.log->With("Failed to cache the fallback content.");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["tag"], "FallbackHandler");
  EXPECT_EQ(warned[0]["extra"]["url"], media.BaseUrl() + "/missing.png");
}

TEST(CachedContent, BundlePagesResolveTheirRelativeLinks) {
  testing::TempDir scratch;
  // A zip with nested folders. The file name with a space is requested below in percent-encoded
  // form.
  const std::string bundle = zipOf(scratch.file("b.zip"), {{"app/", ""}, {"app/js/", ""}, {"app/img/", ""}, {"app/index.html", "<script src=\"js/app.js\"></script>"},
                                                          {"app/js/app.js", "run()"},
                                                          {"app/img/a b.png", "png"}});
  TestHttpServer media([&](const TestRequest&) { return TestResponse::Text(bundle, 200, "application/zip"); });
  ApiServer api;
  // The strategy names it an image; the server's answer makes it a bundle.
  api.Deploy([&](client::Strategy& s) { addContent(s, media.BaseUrl() + "/bundle.zip", "image/png"); });
  auto fallback = api.Get("/fallback");
  ASSERT_EQ(fallback.status, 200) << fallback.body << api.log->With("Failed to cache the fallback content.")[0].dump();
  // base is the cache path without the scheme and host, and id is the entry id that follows
  // "/cache/".
  const std::string base = json::Json::parse(fallback.body)["url"].get<std::string>().substr(api.base.size());
  const std::string id = base.substr(std::string("/cache/").size());

  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  };
  // Files resolve relative to the entry's folder: "/" gives index.html, and js/app.js is found
  // beside it. A missing file and an unknown or truncated entry id answer "Not found", while the
  // percent-encoded name gets a different 404 body.
  const Case cases[] = {
      {base + "/", 200, "<script src=\"js/app.js\"></script>", "text/html; charset=utf-8"},
      {base + "/js/app.js", 200, "run()", "text/javascript; charset=utf-8"},
      {base + "/index.html", 200, "<script src=\"js/app.js\"></script>", "text/html; charset=utf-8"},
      {base + "/js/none.js", 404, "Not found\n", "text/plain; charset=utf-8"},
      {base + "/img/a%20b.png", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/cache/00000000-0000-4000-8000-000000000000/", 404, "Not found\n", "text/plain; charset=utf-8"},
      {"/cache/" + id.substr(0, 8) + "/", 404, "Not found\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = api.Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status != 301) {
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
    }
  }
  // At least two misses are logged. The last lookup in the table used the truncated id, so the
  // last miss records those 8 characters.
  auto misses = api.log->With("Failed to retrieve from cache");
  ASSERT_GE(misses.size(), 2u);
  EXPECT_EQ(misses.back()["tag"], "CachedContent");
  EXPECT_EQ(misses.back()["extra"]["entryId"], id.substr(0, 8));
}

}  // namespace
}  // namespace orvane::agentapi
