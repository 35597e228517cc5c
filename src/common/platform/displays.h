#pragma once

#include <chrono>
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

// How long a call that talks to the display server waits for it. All such
// calls take turns on one thread of their own, so a server that stops
// answering costs that one thread, and callers get their error after this.
inline constexpr std::chrono::milliseconds kDisplayCallLimit{15000};

// The active displays in display order, through XRandR on the display named by
// $DISPLAY. Empty when no display can be opened, none is active, or the
// server did not answer within limit.
std::vector<Rect> DisplayBounds(std::chrono::milliseconds limit = kDisplayCallLimit);

}  // namespace orvane::platform
