// Prints: Submit calls per second into a real event store, Enqueue calls per
// second whose request is kept (the loopback server answers 503), a bare
// SQLite insert of one row per transaction with the store's durability (WAL,
// synchronous=FULL) as their reference, and the time of one retry cycle over
// 100 stored requests against a loopback HTTP server (all settled by 204, and
// all kept by 503).
#include <sqlite3.h>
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

void benchEnqueue(const std::string& dir) {
  auto store = orvane::db::New(dir, "enqueue.db");
  if (!store) return;
  orvane::testing::TestServer server([](const orvane::testing::SeenRequest&) { return orvane::testing::Answer{503}; });
  auto q = orvane::httpqueue::NewHttpQueue(*store, orvane::http::NewClient());
  const std::string url = server.Url("/pop");
  const orvane::json::OrderedJson data{{"displayTime", 1700000000000}, {"campaign", "c-1"}};
  constexpr int n = 1000;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) (void)q->Enqueue("POST", url, data);
  const double s = seconds(Clock::now() - start);
  const size_t kept = (*store)->All(orvane::db::AnyDocument()).records.size();
  std::printf("Enqueue (answered 503, kept): %d calls in %.3f s, %.0f calls/s (%zu stored)\n", n, s, n / s, kept);
}

// The same durability as the store: one row per BEGIN IMMEDIATE ... COMMIT in
// WAL mode with synchronous=FULL, through a prepared statement.
void benchBareSqlite(const std::string& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/bare.db").c_str(), &db) != SQLITE_OK) return;
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (key, value) VALUES (?1, ?2)", -1, &ins, nullptr);
  const std::string value =
      R"({"name":"content-rendered","source":"player","severity":"info","message":"http://cdn.example/media/1","eventTime":1700000000000})";
  constexpr int n = 2000;
  int failed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string key = "event-" + std::to_string(i);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(ins, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, value.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) ++failed;
    sqlite3_reset(ins);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ++failed;
  }
  const double s = seconds(Clock::now() - start);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  std::printf("Bare SQLite insert (WAL, synchronous=FULL, 1 row per transaction): %d in %.3f s, %.0f per s (%d failed)\n",
              n, s, n / s, failed);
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
  benchBareSqlite(dir);
  benchSubmit(dir);
  benchEnqueue(dir);
  benchCycle(dir, 204, "answered 204, all settled");
  benchCycle(dir, 503, "answered 503, all kept");
  std::filesystem::remove_all(dir);
}
