#pragma once

// The process checker: keeps one peer program running and installs newer
// executables of it. Timed status polls and explicit update requests go
// through one queue and one processing task, so at most one supervision or
// update step runs at a time.

#include <chrono>
#include <memory>
#include <string>

#include "agent/status/collector.h"
#include "check/process_manager.h"
#include "check/target.h"
#include "check/updater.h"
#include "common/concurrency.h"
#include "common/config.h"
#include "common/error.h"
#include "event/event.h"

namespace orvane::check {

class Checker {
 public:
  virtual ~Checker() = default;
  // Runs the timed polls and the processing task until the configured
  // context ends (in the programs: never).
  virtual void Start() = 0;
  // Installs the given executable (blocks until the step has ended). Does
  // nothing and succeeds when Start was never called.
  virtual Status Update(const UpdateResponse& response) = 0;
  // "pid", "version", "hash", "disableUpdates".
  virtual status::StatusMap Collect() = 0;
};

struct CheckerConfig {
  std::string name{};  // log tag and collector name ("WatchdogChecker", "AgentChecker")
  int port = 0;      // the peer's status port
  std::string path{};  // the peer's executable
  event::EventFunc eventFn{};                   // may be empty
  std::shared_ptr<status::Collector> collector{};  // may be null
  bool disableUpdates = false;
  std::string tmpDir{};  // download folder; see TmpDirFromConfig
  // The real values; tests shorten them.
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  // Overrides "http://localhost:%d/status" (tests).
  std::string statusUrl{};
  // Start returns once this ends; the programs never end it.
  std::shared_ptr<Context> ctx{};
};

// `updater.tmpDir`, by default the system's temporary folder joined with
// "orvane-updater".
std::string TmpDirFromConfig(const config::Config& cfg);

std::shared_ptr<Checker> NewChecker(CheckerConfig config);

inline constexpr std::string_view kHashFailed =
    "Agent failed to calculate the hash, watchdog may not be downloaded yet. No user action required.";

}  // namespace orvane::check
