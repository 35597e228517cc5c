// The "/set-config" body: a binary client.Config.
#include "agent/parameter/manager.h"
#include "agent/status/collector.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto collector = (fuzz::QuietLogger(), status::NewCollector());
  static auto manager = parameter::NewManager(*collector);
  // Only an accepted Update goes on to the getters and reports. The manager and collector are
  // static, so accepted values remain for later inputs.
  if (!manager->Update(fuzz::AsText(data, size))) return 0;
  (void)manager->GetAdServingParams();
  (void)manager->GetUASParams();
  (void)manager->GetStatus().ToJson().dump();
  (void)collector->Collect().dump();
  return 0;
}
