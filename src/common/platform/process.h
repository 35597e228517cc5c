#pragma once

// Processes: the list of running processes with their executables, starting a
// program and waiting for its end, terminating by id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvane::platform {

// Ids of every running process.
Result<std::vector<int64_t>> ListProcesses();

// Full path of the executable that process pid runs. Fails for processes that
// ended, zombies and processes this one may not inspect.
Result<std::string> ExecutablePath(int64_t pid);

// Ends the process at once (not a request to stop).
Status Terminate(int64_t pid);

// This process's own command-line arguments without the program name, and
// its environment as "name=value" texts.
std::vector<std::string> OwnArguments();
std::vector<std::string> OwnEnvironment();

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code, when it exited
  int signal = 0;  // the signal that ended it, or 0
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
};

struct StartOptions {
  std::string path{};             // the executable
  std::vector<std::string> args{};  // without the program name
  std::vector<std::string> env{};   // "name=value"
  std::string dir{};                // working folder; empty: inherited
};

// A started child. Wait may be called once, from any thread.
class Process {
 public:
  virtual ~Process() = default;
  virtual int64_t Pid() const = 0;
  // Blocks until the child ends.
  virtual Result<ExitStatus> Wait() = 0;
};

// Starts the program; its descriptors beyond standard input, output and
// error are not inherited. Fails when it cannot be executed.
Result<std::shared_ptr<Process>> StartProcess(const StartOptions& options);

// Makes the allocator give large blocks (from 256 KiB) back to the system
// when they are freed. Without it glibc raises its mmap threshold after the
// first large free and keeps such blocks in the arena of the thread that
// freed them: with a thread per request, every arena (up to eight per core)
// ends up holding the peak of the largest request it served (a screenshot
// holds about 13 MiB). Called once at the start of main.
void ReturnLargeBlocksToSystem();

}  // namespace orvane::platform
