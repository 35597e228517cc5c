#pragma once

// Every call into Xlib runs on one long-lived thread. Xlib holds a process-wide
// lock during a request, so a display server that accepts a connection and
// then never answers would otherwise keep one caller's thread for good and
// queue every later caller behind it: one stuck thread per command. Here a
// caller waits at most its limit and gets an error; at most one thread is
// ever stuck, and a few jobs queue behind it before callers are turned away
// at once.

#include <chrono>
#include <functional>
#include <vector>

#include "common/platform/displays.h"

namespace orvane::platform::display_thread {

// Jobs waiting behind the running one; more are refused without waiting.
inline constexpr size_t kMaxWaiting = 4;

// Runs job on the display thread and waits for it up to limit. False when the
// job did not finish in time or was refused because the queue is full; a job
// still waiting when its caller gives up is dropped, never run late.
bool Run(std::function<void()> job, std::chrono::milliseconds limit);

// DisplayBounds' work, for code already on the display thread.
std::vector<Rect> BoundsOnThisThread();

}  // namespace orvane::platform::display_thread
