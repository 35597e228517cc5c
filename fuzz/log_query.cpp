// The log query over a log file of any content. The first byte picks the
// level; the rest is the file.
#include <array>
#include <fstream>

#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = fuzz::ScratchDir() + "/agent.log";
  static const bool quiet = (fuzz::QuietLogger(file), true);
  (void)quiet;
  static constexpr std::array<std::string_view, 5> levels{"all", "info", "warn", "error", "debug"};
  if (size == 0) return 0;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  // 2026-01-01T00:00:00Z; the seeds hold lines of the hour before.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  auto lines = logger::FindAt(levels[data[0] % levels.size()], now - std::chrono::hours(1), now, now);
  for (const auto& line : lines) (void)line.ToJson().dump();
  return 0;
}
