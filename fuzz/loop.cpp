// The UAS server's loop answer, and the file name made from a display id.
#include "agent/ads/loop.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  const auto text = fuzz::AsText(data, size);
  if (auto loop = ads::DecodeLoop(text)) (void)loop->ToJson().dump();
  merrox::CacheFunc cache = [](const std::string& url, std::chrono::nanoseconds) -> Result<std::string> {
    return "http://127.0.0.1:9999/cache/" + std::to_string(url.size());
  };
  if (auto loop = ads::parseLoop(text, "display-1", cache, std::chrono::hours(1))) (void)loop->ToJson().dump();

  // The input as a display id: the name must stay one component of the loops folder.
  const std::string name = ads::LoopFileName(text);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || name.size() > 255) {
    fuzz::Broken("loop file name is not one safe component");
  }
  return 0;
}
