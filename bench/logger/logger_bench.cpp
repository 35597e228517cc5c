// Lines per second through the process-wide logger into the rotating file,
// and the time of a log query over a full (5 MiB) current log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/config.h"
#include "common/logger.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string freshFolder(const char* name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void configureInto(const std::string& dir) {
  auto cfg = orvane::config::Config::FromText(R"({"logs": {"dir": ")" + dir + R"("}})");
  orvane::logger::Configure(**cfg, "agent.json", false);
}

const orvane::logger::Fields& typicalExtra() {
  static const orvane::logger::Fields extra = {
      {"error", "GET \"http://localhost:9998/status\": connection refused"},
      {"url", "https://cdn.example.com/media/0f3c2a.mp4"},
      {"attempt", 3}};
  return extra;
}

// Rotation (every 5 MiB) and the background compression are part of the figure.
void BM_LogLinesIntoRotatingFile(benchmark::State& state) {
  const std::string dir = freshFolder("orvane-bench-log-write");
  configureInto(dir);
  for (auto _ : state) orvane::logger::Infof("ContentCache", "Download failed", typicalExtra());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LogLinesIntoRotatingFile)->Unit(benchmark::kMicrosecond);

void BM_FindOverFull5MiBLog(benchmark::State& state) {
  const std::string dir = freshFolder("orvane-bench-log-find");
  configureInto(dir);
  const std::string file = dir + "/agent.json";
  // Fill the current file up to just below the rotation size.
  constexpr uintmax_t kFull = 5ull * 1048576 - 4096;
  int i = 0;
  while (!fs::exists(file) || fs::file_size(file) < kFull) {
    orvane::logger::Logf(i++ % 4 == 0 ? "warn" : "info", "ContentCache", "Download failed", typicalExtra());
  }
  const auto end = Clock::now() + std::chrono::seconds(1);
  size_t found = 0;
  for (auto _ : state) {
    auto lines = orvane::logger::Find("warn", end - std::chrono::hours(1), end);
    found = lines.size();
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
  state.counters["lines_in_file"] = i;
  state.counters["lines_found"] = static_cast<double>(found);
}
BENCHMARK(BM_FindOverFull5MiBLog)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("APPDATA", (std::filesystem::temp_directory_path() / "orvane-bench-appdata").c_str(), 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
