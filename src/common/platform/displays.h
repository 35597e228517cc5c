#pragma once

#include <vector>

#include "common/json.h"

namespace orvane::platform {

struct Point {
  int X = 0;
  int Y = 0;
};

// A display's area on the virtual desktop: Min inclusive, Max exclusive.
struct Rect {
  Point Min;
  Point Max;
  json::OrderedJson ToJson() const;
};

// The active displays in display order, through XRandR on the display named by
// $DISPLAY. Empty when no display can be opened or none is active.
std::vector<Rect> DisplayBounds();

}  // namespace orvane::platform
