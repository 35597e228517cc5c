// config.json as found on the device.
#include "common/config.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  auto cfg = config::Config::FromText(fuzz::AsText(data, size));
  if (!cfg) return 0;
  // The keys include a three-level path and an empty key. Each key is read as a string and as a
  // bool, so both lookups meet any parsed shape.
  for (const char* key : {"data.dir", "logs.dir", "cache.dir", "server.address", "api.proxy", "a.b.c", ""}) {
    (void)(*cfg)->GetString(key, "");
    (void)(*cfg)->GetBool(key, false);
  }
  return 0;
}
