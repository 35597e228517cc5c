/*
 * Starts a test program with posix_spawn and tracks it until it is reaped. The child gets exactly
 * the given environment, stdin from /dev/null, and stdout and stderr in files of its own temporary
 * folder. WaitExit polls waitpid and caches the code in exit_; Running and Kill build on it, and
 * the destructor kills and reaps a child still running. EnvironmentWith builds such an environment
 * from the current one.
 */
#include "test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvane::testing {

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  // argv[0] is the path itself; both arrays end in nullptr and point into strings that outlive the
  // call.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // out_ and err_ are already set from io_ here, since members initialize in declaration order
  // before the body.
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn " + path + " failed");
}

ChildProcess::~ChildProcess() {
  Kill();
}

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  // A reaped child cannot be waited for again, so the cached code answers every later call.
  if (exit_) return exit_;
  const auto until = std::chrono::steady_clock::now() + Scaled(limit);
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 128 + 9 = 137.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_;
    }
    // A waitpid error is reported like a child still running.
    if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A zero limit makes a single non-blocking poll.
bool ChildProcess::Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::Kill() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    // Reaping here keeps no zombie behind; the ten seconds are scaled.
    WaitExit(std::chrono::seconds(10));
  }
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set, const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  auto nameOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::string name = nameOf(kv);
    bool skip = std::find(drop.begin(), drop.end(), name) != drop.end();
    // A name given in set is skipped, so its new value replaces the old one instead of appearing
    // twice.
    for (const auto& s : set) skip = skip || nameOf(s) == name;
    if (!skip) out.push_back(kv);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

}  // namespace orvane::testing
