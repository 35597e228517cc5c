#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace orvane::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// How many times longer than in a plain build waits may take: 4 under
// AddressSanitizer, 10 under ThreadSanitizer (their usual slow-downs on a
// loaded machine), 1 otherwise; ORVANE_TEST_TIME_SCALE overrides it. Only
// limits of waits for readiness are scaled: a wait that succeeds returns as
// soon as its condition holds, so the scale never lengthens a passing test.
int TimeScale();
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) { return limit * TimeScale(); }

// Polls the condition until it holds or the (scaled) limit passes; returns
// its last value.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Writes a file, creating parent folders.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// A loopback port that was free a moment ago.
int FreePort();

// Sets an environment variable for the life of the object, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace orvane::testing
