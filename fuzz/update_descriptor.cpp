// The "/update-versions" body: the announced executables of both programs.
#include "agent/status/collector.h"
#include "agent/updater/updater.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto collector = (fuzz::QuietLogger(), status::NewCollector());
  // No checker: a watchdog executable is parsed but never installed.
  static auto updater = updater::NewUpdater({nullptr, collector, "2.0.0", "amd64"});
  (void)updater->Update(fuzz::AsText(data, size));
  (void)updater->GetUpdateResponse();
  (void)collector->Collect().dump();
  return 0;
}
