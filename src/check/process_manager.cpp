#include "check/process_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/logger.h"
#include "common/paths.h"

namespace orvane::check {
namespace {

class processManager : public ProcessManager {
 public:
  processManager(std::string name, event::EventFunc eventFn) : name_(std::move(name)), eventFn_(std::move(eventFn)) {}

  bool IsRunning(const std::string& path) override { return getProcess(path).has_value(); }

  Status Kill(const std::string& path) override {
    auto pid = getProcess(path);
    if (!pid) return Fail(pid.error());
    logger::Infof(name_, "Killing process", {{"pid", *pid}, {"exe", path}});
    if (auto st = platform::Terminate(*pid); !st) return st;
    // Termination is asynchronous; wait (briefly) until the process is gone
    // so that a new peer does not find its port or files still held.
    for (int i = 0; i < 300; ++i) {
      if (!platform::ExecutablePath(*pid)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  Result<int64_t> Start(const std::string& path) override {
    auto proc = platform::StartProcess(NewCommand(path));
    if (!proc) return Fail(proc.error());
    const int64_t pid = (*proc)->Pid();
    // One waiter per started peer; it owns copies of what it reports with.
    std::thread([proc = *proc, name = name_, eventFn = eventFn_, path, pid] {
      auto st = proc->Wait();
      if (st && st->Success()) return;
      const std::string err = st ? st->String() : st.error().message;
      logger::Warningf(name, "Process died", {{"pid", pid}, {"exe", path}, {"error", err}});
      if (eventFn) eventFn(std::string(event::kAgentProcessDied), fmt::format("exe: {}, err: {}", path, err), std::string(event::kWarning));
    }).detach();
    logger::Infof(name_, "Process started", {{"pid", pid}});
    return pid;
  }

 private:
  Result<int64_t> getProcess(const std::string& path) {
    auto pids = platform::ListProcesses();
    if (!pids) return Fail(pids.error());
    const std::string want = paths::Clean(path);
    // The process list gives paths with links resolved; a configured path
    // through a link still names the same executable.
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    const std::string wantResolved = ec ? want : paths::Clean(canonical.string());
    for (int64_t pid : *pids) {
      auto exe = platform::ExecutablePath(pid);
      if (!exe) continue;
      const std::string got = paths::Clean(*exe);
      if (got == want || got == wantResolved) return pid;
    }
    return Fail(std::string(kProcessNotFound), Error::Kind::NotFound);
  }

  std::string name_;
  event::EventFunc eventFn_;
};

}  // namespace

platform::StartOptions NewCommand(const std::string& path) {
  platform::StartOptions o;
  o.path = path;
  o.args = platform::OwnArguments();
  o.env = platform::OwnEnvironment();
  return o;
}

std::shared_ptr<ProcessManager> NewProcessManager(std::string name, event::EventFunc eventFn) {
  return std::make_shared<processManager>(std::move(name), std::move(eventFn));
}

}  // namespace orvane::check
