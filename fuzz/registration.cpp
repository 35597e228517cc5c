// The "/set-id" body: {"id","code","registered"}.
#include "agent/registration/registrator.h"
#include "agent/status/collector.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto collector = (fuzz::QuietLogger(), status::NewCollector());
  static auto registrator =
      registration::NewRegistrator(fuzz::ScratchDir() + "/registration",
                                   fuzz::ScratchDir() + "/registration/registration.json", *collector);
  // The id and code are captured before Update, joined by a newline so the pair can be compared as
  // one string.
  const std::string before = registrator->Id() + "\n" + registrator->Code();
  if (!registrator->Update(fuzz::AsText(data, size))) {
    // A refused body must leave the identity unchanged; any change aborts, so libFuzzer keeps the
    // input.
    if (registrator->Id() + "\n" + registrator->Code() != before) fuzz::Broken("a refused body changed the identity");
  }
  (void)collector->Collect();
  return 0;
}
