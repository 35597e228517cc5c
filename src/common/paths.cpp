/*
 * Slash-separated path helpers and the program locations derived from environment variables. Clean
 * normalises a path lexically, without touching the file system, and Join and Abs both end in it.
 * GetBasePath computes its value once and caches it, while the other location getters recompute
 * theirs on each call.
 */
#include "common/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/fatal.h"

namespace orvane::paths {

// Empty and "." parts are dropped and ".." removes the previous part: "a/../../b" gives "../b",
// while a rooted "/../x" gives "/x" since nothing lies above the root.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  // Sized up front; appending piece by piece also trips a false -Wrestrict of g++ 12 at -O2.
  size_t size = rooted ? 1 : 0;
  // size counts each part plus one separator, plus the leading slash when rooted; the string is
  // one shorter and pre-filled with '/', so only the parts need copying: "/a/b" has size 5 and
  // length 4.
  for (auto p : parts) size += p.size() + 1;
  std::string out(size - 1, '/');
  size_t at = rooted ? 1 : 0;
  for (auto p : parts) {
    p.copy(out.data() + at, p.size());
    at += p.size() + 1;
  }
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Both empty gives "" rather than ".".
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  std::error_code ec;
  // If the working directory cannot be read, cwd is empty and the result is the cleaned, still
  // relative path.
  auto cwd = std::filesystem::current_path(ec);
  return Join(cwd.string(), path);
}

namespace {
std::string fromEnv(const char* name, std::string_view missing) {
  const char* v = std::getenv(name);
  // An unset or empty variable is passed to Fatal with the given message.
  if (v == nullptr || *v == '\0') Fatal(missing);
  return Join(v, "Orvane/Agent");
}
}  // namespace

std::string GetBasePath() {
  static const std::string base = fromEnv("APPDATA", kAppDataMissing);
  return base;
}

std::string GetInstallPath() { return fromEnv("PROGRAMFILES", kProgramFilesMissing); }

std::string GetWatchdogExecutable() { return Join(GetInstallPath(), "watchdog.exe"); }

std::string GetAgentExecutable() { return Join(GetInstallPath(), "agent.exe"); }

std::string GetTempDir() {
  const char* v = std::getenv("TMPDIR");
  // Falls back to /tmp when TMPDIR is unset or empty; the value is returned as is, not cleaned.
  if (v != nullptr && *v != '\0') return v;
  return "/tmp";
}

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the result is ".".
  if (ec) return ".";
  return exe.parent_path().string();
}

}  // namespace orvane::paths
