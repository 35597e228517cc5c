#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace orvane::testing {

// A child process for whole-program tests: its standard output and error go
// to files in a private folder, its environment is exactly what the test gives.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The exit code (128 + signal for a signal) once the child ended within the
  // limit; nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  bool Running();
  void Kill();

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  TempDir io_;
  std::string out_ = io_.file("stdout"), err_ = io_.file("stderr");
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

// The current environment without the named variables, plus the given ones.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set, const std::vector<std::string>& drop = {});

}  // namespace orvane::testing
