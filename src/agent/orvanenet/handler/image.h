#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/platform/screen_capture.h"

namespace orvane::orvanenet::handler {

using Image = platform::RgbaImage;

// Scales to the given size with a Lanczos filter of 3 lobes (separable, in
// two passes). An image that already has that size comes back unchanged.
Image ResizeLanczos3(const Image& src, int width, int height);

// The width that keeps the aspect ratio at the given height: w*h'/h + 0.7, rounded down.
int ScaledWidth(int width, int height, int newHeight);

// Baseline JPEG at the given quality (1..100); alpha is dropped.
Result<std::string> EncodeJpeg(const Image& img, int quality);

// Standard base64 with padding.
std::string Base64(std::string_view data);

}  // namespace orvane::orvanenet::handler
