#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/platform/process.h"
#include "event/event.h"

namespace orvane::check {

// Starts, finds and kills the peer, which is known by its executable path.
class ProcessManager {
 public:
  virtual ~ProcessManager() = default;
  virtual bool IsRunning(const std::string& path) = 0;
  // "process not found" when no process runs that executable.
  virtual Status Kill(const std::string& path) = 0;
  // Starts the executable with this process's arguments, environment and
  // working folder; a waiter reports a failed end ("Process died").
  virtual Result<int64_t> Start(const std::string& path) = 0;
};

std::shared_ptr<ProcessManager> NewProcessManager(std::string name, event::EventFunc eventFn);

// The command that starts a peer: the executable given this process's own
// arguments and environment, in the inherited working folder.
platform::StartOptions NewCommand(const std::string& path);

inline constexpr std::string_view kProcessNotFound = "process not found";

}  // namespace orvane::check
