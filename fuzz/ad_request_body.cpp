// The body the player posts for an ad request (Data with its display areas).
#include "fuzz_support.h"
#include "merrox/types.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  auto body = json::Parse(fuzz::AsText(data, size));
  if (!body) return 0;
  if (auto d = merrox::DataFromJson(*body)) (void)d->ToJson().dump();
  if (auto a = merrox::DisplayAreaFromJson(*body)) (void)a->ToJson().dump();
  return 0;
}
