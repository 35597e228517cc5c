// The "/get-logs" body: {"level","start","end"}, queried over a small log file
// with lines inside and outside the seeds' window, so that the window and the
// level filter take part.
#include <fstream>

#include "agent/orvanenet/handler/handlers.h"
#include "common/concurrency.h"
#include "fuzz_support.h"

using namespace orvane;

namespace {

std::string LogFile() {
  const std::string file = fuzz::ScratchDir() + "/agent.log";
  std::ofstream out(file, std::ios::trunc);
  out << R"({"message":"started","level":"info","tag":"Agent","timestamp":"2025-12-31T23:30:00Z","extra":{"a":1}})" "\n"
      << R"({"message":"failed","level":"error","tag":"Cache","timestamp":"2025-12-31T23:45:00.123+01:00","extra":{}})" "\n"
      << R"({"message":"old","level":"warn","tag":"X","timestamp":"1970-01-01T00:00:00Z"})" "\n"
      << R"({"message":"late","level":"debug","tag":"X","timestamp":"9999-12-31T23:59:59Z"})" "\n"
      << "not json\n";
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto handler = (fuzz::QuietLogger(LogFile()), orvanenet::handler::GetLogs());
  (void)handler(Context::Background(), std::string(fuzz::AsText(data, size)));
  return 0;
}
