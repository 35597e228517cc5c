/*
 * Tests the HTTP queue. Enqueue sends a request at once and stores it for a retry when the server
 * answers with a retryable status or the connection fails, while Start runs cycles that resend
 * stored requests until they settle. Requests go to a local TestServer whose handler chooses the
 * status, delay, redirect or oversized body. CaptureSink keeps logged lines as JSON so tests can
 * pick warnings by message. SetUp shortens the timeout and interval so slow answers fail quickly
 * and cycles run fast, and a crash test kills a helper process mid-send to check the store keeps
 * every request.
 */
#include "agent/httpqueue/http_queue.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "test_server.h"
#include "test_support.h"

namespace orvane::httpqueue {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::SeenRequest;
using testing::TestServer;

class CaptureSink final : public logger::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.push_back(json::Json::parse(line));
    return {};
  }
  // Returns only the lines whose "message" equals the text exactly.
  std::vector<json::Json> With(std::string_view message) {
    std::lock_guard l(mu_);
    std::vector<json::Json> out;
    for (const auto& j : lines_) {
      if (j["message"] == message) out.push_back(j);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<json::Json> lines_;
};

// /slow waits 5 s, well past the 300 ms timeout; /loop redirects to itself; /huge streams 8 MiB;
// any other path gets 500.
Answer route(const SeenRequest& r) {
  if (r.path == "/ok") return {204};
  if (r.path == "/gone") return {404, "no such ad"};
  if (r.path == "/busy") return {503, "later"};
  if (r.path == "/slow") return {200, "{}", "", 5s};
  if (r.path == "/loop") return {302, "", "/loop"};
  if (r.path == "/huge") return {200, "", "", 0ms, 8 * 1024 * 1024};
  return {500};
}

class HttpQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::ConfigureSink(sink_, dir_.file("agent.json"));
    auto s = db::New(dir_.path(), "http.db");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_ = *s;
    // A 300 ms timeout makes the 5 s /slow answer fail as a connection error.
    options_.timeout = 300ms;
    options_.interval = 20ms;
  }

  size_t stored() { return store_->All(db::AnyDocument()).records.size(); }

  testing::TempDir dir_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<db::Database> store_;
  QueueOptions options_;
};

TEST_F(HttpQueueTest, EnqueueOutcomes) {
  TestServer server(route);
  // The inner server is destroyed at the end of the block, so its port has no listener afterwards
  // and connecting to it is refused.
  std::string refused;
  {
    TestServer gone([](const SeenRequest&) { return Answer{}; });
    refused = gone.Url("/ok");
  }
  auto q = NewHttpQueue(store_, http::NewClient(), options_);
  struct Case {
    std::string method, url;
    bool response, storedAfter;
    std::string error;  // prefix; "" for none
  };
  // Only 503 and connection failures (refused, timed out, redirect loop) are stored. A 2xx settles
  // with no error, a 404 is dropped, and URL, scheme, method and oversized-body errors are neither
  // stored nor answered. Each error column is a prefix of the expected message.
  const Case cases[] = {
      {"POST", server.Url("/ok"), true, false, ""},
      {"POST", server.Url("/gone"), true, false, "Server responded 404: request will not be retried."},
      {"POST", server.Url("/busy"), true, true, "Server responded 503: request will be retried."},
      {"POST", refused, false, true, "Connection error: request will be retried.: "},
      {"POST", server.Url("/slow"), false, true, "Connection error: request will be retried.: "},
      {"GET", server.Url("/loop"), false, true, "Connection error: request will be retried.: "},
      {"GET", server.Url("/huge"), false, false, "GET"},
      {"POST", "::garbage", false, false, "parse \"::garbage\": "},
      {"POST", "http://exa mple.com/\x01", false, false, "parse "},
      {"POST", "ftp://example.com/x", false, false, "POST \"ftp://example.com/x\": unsupported protocol scheme"},
      {"BAD METHOD", server.Url("/ok"), false, false, "net/http: invalid method \"BAD METHOD\""},
  };
  for (const auto& c : cases) {
    // Comparing against the count taken before each case isolates that case's effect on the store.
    const size_t before = stored();
    auto out = q->Enqueue(c.method, c.url, json::OrderedJson{{"displayTime", 5}});
    EXPECT_EQ(out.response.has_value(), c.response) << c.url;
    if (c.error.empty()) {
      EXPECT_FALSE(out.error.has_value()) << c.url << ": " << out.error->message;
    } else {
      ASSERT_TRUE(out.error.has_value()) << c.url;
      EXPECT_EQ(out.error->message.substr(0, c.error.size()), c.error) << out.error->message;
    }
    EXPECT_EQ(stored(), before + (c.storedAfter ? 1 : 0)) << c.url;
  }
  // A 503 still hands back the response with its body.
  auto busy = q->Enqueue("POST", server.Url("/busy"), std::nullopt);
  ASSERT_TRUE(busy.response.has_value());
  EXPECT_EQ(busy.response->status, 503);
  EXPECT_EQ(busy.response->body, "later");  // the caller may read the body
}

// A request the store cannot keep (a full or read-only disk) must not be
// reported as one that will be retried.
TEST_F(HttpQueueTest, UnstoredRequestIsNotPromisedARetry) {
  TestServer server(route);
  auto q = NewHttpQueue(store_, http::NewClient(), options_);
  ASSERT_TRUE(store_->Close().has_value());
  auto out = q->Enqueue("POST", server.Url("/busy"), std::nullopt);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_FALSE(out.retry);
  EXPECT_EQ(out.error->message.find(kRetryLater), std::string::npos) << out.error->message;
  EXPECT_EQ(out.error->message.rfind("Server responded 503: request could not be stored for a retry: ", 0), 0u)
      << out.error->message;
  ASSERT_TRUE(out.response.has_value());
  EXPECT_EQ(out.response->status, 503);
  ASSERT_EQ(sink_->With("Failed to store the http request for a retry").size(), 1u);
}

TEST_F(HttpQueueTest, BodiesAndHeaders) {
  std::atomic<int> calls{0};
  // Only the first call gets 503, so the request is stored once and the retry succeeds.
  TestServer server([&](const SeenRequest&) { return Answer{++calls == 1 ? 503 : 204}; });
  auto q = NewHttpQueue(store_, http::NewClient(), options_);
  q->Enqueue("POST", server.Url("/pop"), json::OrderedJson{{"zeta", 1}, {"alpha", "<x>"}});
  auto first = server.Seen().at(0);
  EXPECT_EQ(first.body, R"({"zeta":1,"alpha":"\u003cx\u003e"})");  // declared order
  EXPECT_EQ(first.contentType, "application/json");
  auto docs = store_->All(db::AnyDocument()).records;
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].Document, (json::Json{{"request_data", {{"zeta", 1}, {"alpha", "<x>"}}},
                                          {"method", "POST"},
                                          {"url", server.Url("/pop")}}));

  // Start runs on its own thread and is joined after Stop.
  std::thread runner([&] { q->Start(); });
  const bool retried = testing::WaitFor([&] { return server.Count() >= 2 && stored() == 0; });
  q->Stop();
  runner.join();
  ASSERT_TRUE(retried);
  // The retry re-encodes the stored document, so its keys come out sorted and differ from the
  // first send.
  EXPECT_EQ(server.Seen().at(1).body, R"({"alpha":"\u003cx\u003e","zeta":1})");  // re-encoded, keys sorted

  // A GET with no body still sends the literal "null" with a JSON content type.
  q->Enqueue("GET", server.Url("/get"), std::nullopt);
  auto get = server.Seen().back();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.body, "null");
  EXPECT_EQ(get.contentType, "application/json");
}

// The stored /ok, /gone and /flaky requests must all leave the store. /flaky fails twice with 502
// before a 200, so busyCalls ends at 3, and /gone is dropped with exactly one warning carrying the
// 404.
TEST_F(HttpQueueTest, CycleSettlesEachStoredRequest) {
  std::atomic<int> busyCalls{0};
  TestServer server([&](const SeenRequest& r) {
    if (r.path == "/flaky") return Answer{++busyCalls <= 2 ? 502 : 200};
    return route(r);
  });
  std::vector<json::Json> docs;
  for (const char* path : {"/ok", "/gone", "/flaky"}) {
    docs.push_back(json::Json(Request{json::Json{{"id", path}}, "POST", server.Url(path)}.ToJson()));
  }
  ASSERT_TRUE(store_->Insert(docs).has_value());
  auto q = NewHttpQueue(store_, http::NewClient(), options_);
  std::thread runner([&] { q->Start(); });
  const bool settled = testing::WaitFor([&] { return stored() == 0; });
  q->Stop();
  runner.join();
  ASSERT_TRUE(settled);
  EXPECT_EQ(busyCalls, 3);
  auto dropped = sink_->With("Failed to complete http request and it will not be retried.");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["tag"], "HttpQueue");
  EXPECT_EQ(dropped[0]["level"], "warn");
  EXPECT_EQ(dropped[0]["extra"]["error"], "Server responded 404: request will not be retried.");
  EXPECT_EQ(dropped[0]["extra"]["response"]["status"], 404);
}

// Against a server that always answers 503, each cycle sends at most 100 of the 250 stored
// requests. The first 100 bodies must be distinct, and every request stays stored.
TEST_F(HttpQueueTest, EachCycleTakesAtMostOneHundred) {
  TestServer server([](const SeenRequest&) { return Answer{503}; });
  std::vector<json::Json> docs;
  for (int i = 0; i < 250; ++i) {
    docs.push_back(json::Json(Request{json::Json{{"n", i}}, "POST", server.Url("/down")}.ToJson()));
  }
  ASSERT_TRUE(store_->Insert(docs).has_value());
  options_.interval = 10ms;
  auto fast = NewHttpQueue(store_, http::NewClient(), options_);
  std::thread runner([&] { fast->Start(); });
  const bool oneCycle = testing::WaitFor([&] { return server.Count() >= 100; });
  fast->Stop();
  runner.join();
  ASSERT_TRUE(oneCycle);
  // A count that is a multiple of 100 shows each cycle ran its full 100 sends.
  EXPECT_EQ(server.Count() % 100, 0u);  // whole cycles of 100
  std::set<std::string> bodies;
  auto seen = server.Seen();
  for (size_t i = 0; i < 100; ++i) bodies.insert(seen[i].body);
  EXPECT_EQ(bodies.size(), 100u);
  EXPECT_EQ(stored(), 250u);  // all kept for later
}

// Requests stay stored when the process dies while one is being sent.
TEST_F(HttpQueueTest, KilledWhileSendingLosesNothing) {
  // A 10 s delay holds the helper mid-send; the server's destructor cuts the wait short.
  TestServer server([](const SeenRequest&) { return Answer{204, "", "", 10s}; });
  std::vector<json::Json> docs;
  for (int i = 0; i < 5; ++i) {
    docs.push_back(json::Json(Request{json::Json{{"n", i}}, "POST", server.Url("/pop")}.ToJson()));
  }
  ASSERT_TRUE(store_->Insert(docs).has_value());
  // Closed before forking, so only the helper has the database open while it runs.
  ASSERT_TRUE(store_->Close().has_value());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(CRASH_HELPER, CRASH_HELPER, dir_.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // One request seen by the server means a send is under way when SIGKILL is sent.
  const bool sending = testing::WaitFor([&] { return server.Count() >= 1; });
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(sending);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto reopened = db::New(dir_.path(), "http.db");
  ASSERT_TRUE(reopened.has_value());
  store_ = *reopened;
  // All five requests must survive, since none was removed before its answer.
  EXPECT_EQ(stored(), 5u);
}

}  // namespace
}  // namespace orvane::httpqueue
