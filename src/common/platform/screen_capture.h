#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/platform/displays.h"

namespace orvane::platform {

// 8-bit RGBA pixels, row after row.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Captures the first active display (display 0) of the display named by
// $DISPLAY. Fails when no display can be opened or read, or when the server
// did not answer within limit (see kDisplayCallLimit).
Result<RgbaImage> CaptureFirstDisplay(std::chrono::milliseconds limit = kDisplayCallLimit);

}  // namespace orvane::platform
