#pragma once

// Diagnostic endpoints under "/debug/": a CPU profile of this process in the
// pprof format (gperftools' profiler), symbol lookup, and snapshots of
// memory, lock waits, blocked threads, threads and the stacks of every thread.
// They are open to whoever reaches the port, so each is bounded: one CPU
// profile at a time and for at most maxProfile, one stack dump at a time with
// a bounded wait per thread, bounded input.

#include <chrono>
#include <cstddef>
#include <string>

#include "api/router.h"

namespace orvane::agentapi {

struct DiagnosticsOptions {
  std::chrono::seconds defaultProfile{30};
  std::chrono::seconds maxProfile{60};
  // How long a stack dump waits for each thread to record its stack.
  std::chrono::milliseconds stackWait{250};
  // Threads beyond this are listed without their stacks.
  size_t maxStackThreads = 1024;
  // Addresses looked up by one symbol request.
  size_t maxSymbols = 10000;
  // Folder of the temporary profile file; empty: the system's temporary folder.
  std::string tempFolder;
};

// The stacks of every thread of the process.
inline constexpr std::string_view kStacksPath = "/debug/stacks";

// Routes every diagnostic path (any method) on the router.
void attachProfiler(api::Router& router, DiagnosticsOptions options);

}  // namespace orvane::agentapi
