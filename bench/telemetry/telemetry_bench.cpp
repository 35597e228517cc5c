// Prints: Submit calls per second into a real event store, and the time of one
// retry cycle over 100 stored requests against a loopback HTTP server (all
// settled by 204, and all kept by 503).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/event/publisher.h"
#include "agent/httpqueue/http_queue.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "telemetry-bench-XXXXXX").string();
  return mkdtemp(t.data());
}

void benchSubmit(const std::string& dir) {
  auto store = orvane::db::New(dir, "events.db");
  if (!store) return;
  auto p = orvane::event::NewPublisher(*store);
  constexpr int n = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) p->Submit("content-rendered", "http://cdn.example/media/" + std::to_string(i), "uas", "info");
  const double s = seconds(Clock::now() - start);
  std::printf("Submit: %d calls in %.3f s, %.0f calls/s\n", n, s, n / s);
}

void benchCycle(const std::string& dir, int status, const char* label) {
  std::filesystem::remove(dir + "/http.db");
  auto store = orvane::db::New(dir, "http.db");
  if (!store) return;
  orvane::testing::TestServer server([status](const orvane::testing::SeenRequest&) {
    return orvane::testing::Answer{status};
  });
  std::vector<orvane::json::Json> docs;
  for (int i = 0; i < 100; ++i) {
    docs.push_back(orvane::json::Json(
        orvane::httpqueue::Request{{{"displayTime", i}}, "POST", server.Url("/pop/" + std::to_string(i))}.ToJson()));
  }
  (void)(*store)->Insert(docs);
  orvane::httpqueue::QueueOptions o;
  o.interval = 1ms;
  auto q = orvane::httpqueue::NewHttpQueue(*store, orvane::http::NewClient(), o);
  const auto start = Clock::now();
  std::thread runner([&] { q->Start(); });
  // The cycle ends when the last answer is settled in the store.
  for (;;) {
    const bool done = status < 500 ? (*store)->All(orvane::db::AnyDocument()).records.empty()
                                   : server.Count() >= 100;
    if (done) break;
    std::this_thread::sleep_for(200us);
  }
  q->Stop();
  runner.join();  // returns once the running cycle has stored what it keeps
  const double s = seconds(Clock::now() - start);
  std::printf("Retry cycle over 100 stored requests (%s): %.3f s, %.2f ms per request\n", label, s, s * 10);
}

}  // namespace

int main() {
  const std::string dir = tempDir();
  benchSubmit(dir);
  benchCycle(dir, 204, "answered 204, all settled");
  benchCycle(dir, 503, "answered 503, all kept");
  std::filesystem::remove_all(dir);
}
