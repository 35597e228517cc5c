// URL normalisation of cache keys.
#include "agent/cache/url_normalize.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto once = cache::Normalize(fuzz::AsText(data, size));
  if (!once) return 0;
  // A key must be its own key, or one resource gets two cache entries.
  auto twice = cache::Normalize(*once);
  if (!twice) fuzz::Broken("a normalised URL does not normalise");
  if (*twice != *once) {
    std::fprintf(stderr, "once:  %s\ntwice: %s\n", once->c_str(), twice->c_str());
    fuzz::Broken("normalisation is not idempotent");
  }
  return 0;
}
