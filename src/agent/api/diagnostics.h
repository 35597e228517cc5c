#pragma once

// Diagnostic endpoints under "/debug/": a CPU profile of this process in the
// pprof format (gperftools' profiler), symbol lookup, and snapshots of
// memory, lock waits, blocked threads, threads and the stacks of every thread.
// They answer callers on this machine only (403 for any other peer, which
// can reach the port when the API listens on all interfaces): stacks,
// addresses and profiles are for whoever services the device. Each is
// bounded: one CPU profile at a time and for at most maxProfile, one stack
// dump at a time with a bounded wait per thread, bounded input.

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

// True when the "ip:port" text (as the server records the peer) names a
// loopback address, IPv4-mapped ones included; false for anything else,
// unparsable text too.
bool IsLoopbackPeer(std::string_view remoteAddr);

// Routes every diagnostic path (any method) on the router.
void attachProfiler(api::Router& router, DiagnosticsOptions options);

}  // namespace orvane::agentapi
