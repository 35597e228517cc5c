// Documents per second of the document store: Insert of 1 and of 1000
// documents per call, Some(1000), Delete of 1000 ids. Every write is a
// durable transaction (synchronous=FULL), so the figures depend on the disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/database.h"

namespace {

using orvane::json::Json;

// Each benchmark run gets a new temporary folder and database; the destructor resets db before
// removing the folder, so the database is closed first.
struct Store {
  std::string dir;
  std::shared_ptr<orvane::db::Database> db;
  Store() {
    char tmpl[] = "/tmp/orvane-db-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    db = *orvane::db::New(dir, "events.db");
  }
  ~Store() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// An event-sized document.
Json event(int i) {
  // Every document has the same fields; only eventTime differs, by i.
  return Json{{"name", "content-rendered"}, {"source", "player"}, {"severity", "info"},
              {"message", "rendered content 12345 in display area main"}, {"eventTime", 1700000000000 + i}};
}

std::vector<Json> batch(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) out.push_back(event(i));
  return out;
}

// Each call inserts range(0) documents; docs_per_s is iterations × range(0) over real time, so 50
// calls of 1000 in one second report 50,000.
void BM_Insert(benchmark::State& state) {
  Store s;
  const auto docs = batch(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = s.db->Insert(docs);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
// Real time, since durable writes spend their time waiting on the disk rather than on the CPU.
BENCHMARK(BM_Insert)->Arg(1)->Arg(1000)->UseRealTime();

void BM_Some1000(benchmark::State& state) {
  // 5000 stored documents, so a request for 1000 can be answered in full; a shorter answer marks
  // the run as failed.
  Store s;
  (void)s.db->Insert(batch(5000));
  const auto type = orvane::db::AnyDocument();
  for (auto _ : state) {
    auto r = s.db->Some(type, 1000);
    if (!r.ok() || r.records.size() != 1000) state.SkipWithError("short read");
    benchmark::DoNotOptimize(r.records.data());
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 1000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Some1000)->UseRealTime();

void BM_Delete1000(benchmark::State& state) {
  Store s;
  const auto docs = batch(1000);
  for (auto _ : state) {
    // Inserting the 1000 documents and collecting their ids are left out of the timing, so only
    // Delete is measured, and each iteration deletes freshly inserted ids.
    state.PauseTiming();
    auto r = s.db->Insert(docs);
    std::vector<std::string> ids;
    for (const auto& rec : *r) ids.push_back(rec.Id);
    state.ResumeTiming();
    if (!s.db->Delete(ids)) state.SkipWithError("delete failed");
  }
  state.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 1000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Delete1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
