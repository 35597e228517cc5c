// The "/update-device-flags" body: {"flags": {...}}.
#include "agent/flag/flags.h"
#include "agent/status/collector.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The logger is silenced before the collector is made. Both objects are static, so each Update
  // runs on the state that earlier inputs left behind.
  static auto collector = (fuzz::QuietLogger(), status::NewCollector());
  static auto flags = flag::NewFlagsAt(fuzz::ScratchDir() + "/flags", *collector);
  (void)flags->Update(fuzz::AsText(data, size));
  (void)flags->Int(flag::kCheckPlayerSeconds);
  (void)flags->String(flag::kSyslogFacility);
  (void)flags->Bool(flag::kBindServerToAllInterfaces);
  (void)collector->Collect();
  return 0;
}
