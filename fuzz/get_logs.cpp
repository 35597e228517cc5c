// The "/get-logs" body: {"level","start","end"}.
#include "agent/orvanenet/handler/handlers.h"
#include "common/concurrency.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto handler = (fuzz::QuietLogger(fuzz::ScratchDir() + "/missing.log"), orvanenet::handler::GetLogs());
  (void)handler(Context::Background(), std::string(fuzz::AsText(data, size)));
  return 0;
}
