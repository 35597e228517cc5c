// The ad server's answers (ads and assets).
#include "fuzz_support.h"
#include "merrox/types.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The comma expression silences the logger once per process. One input is decoded both as an ad
  // answer and as an asset answer, and each accepted value is encoded again.
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  const auto text = fuzz::AsText(data, size);
  if (auto ads = merrox::DecodeAdResponse(text)) {
    for (const auto& ad : ads->advertisement) {
      (void)merrox::TextOf(ad, merrox::kAdId);
      (void)merrox::TextOf(ad, merrox::kProofOfPlayUrl);
    }
    (void)ads->ToJson().dump();
  }
  if (auto assets = merrox::DecodeAssetResponse(text)) (void)assets->ToJson().dump();
  return 0;
}
