#include "common/platform/process.h"

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace orvane::platform {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

std::vector<std::string> readNulSeparated(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      out.push_back(all.substr(start));
      break;
    }
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class ChildProcess : public Process {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  int64_t Pid() const override { return pid_; }

  Result<ExitStatus> Wait() override {
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      return Fail("wait: " + errnoText(errno));
    }
    ExitStatus out;
    if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      out.signal = WTERMSIG(status);
      out.code = -1;
    }
    return out;
  }

 private:
  pid_t pid_;
};

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) {
    std::string name = ::strsignal(signal) != nullptr ? ::strsignal(signal) : std::to_string(signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(code);
}

Result<std::vector<int64_t>> ListProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Fail("open /proc: " + errnoText(errno));
  std::vector<int64_t> pids;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (*name == '\0') continue;
    bool digits = true;
    for (const char* c = name; *c; ++c) digits = digits && std::isdigit(static_cast<unsigned char>(*c));
    if (digits) pids.push_back(std::stoll(name));
  }
  ::closedir(dir);
  return pids;
}

Result<std::string> ExecutablePath(int64_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail("readlink " + link + ": " + errnoText(errno), Error::Kind::NotFound);
  buf.resize(static_cast<size_t>(n));
  // An executable replaced on disk while running keeps its old path with
  // this mark; it is still that program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Status Terminate(int64_t pid) {
  if (pid <= 0) return Fail("invalid process id", Error::Kind::Invalid);
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return Fail("kill: " + errnoText(errno));
  return {};
}

std::vector<std::string> OwnArguments() {
  auto all = readNulSeparated("/proc/self/cmdline");
  if (!all.empty()) all.erase(all.begin());
  return all;
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::shared_ptr<Process>> StartProcess(const StartOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.path.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Listening sockets and open files of this process must not live on in the
  // child: a child holding our port would keep the next instance of us out.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail("fork/exec " + options.path + ": " + errnoText(rc));
  return std::make_shared<ChildProcess>(pid);
}

void ReturnLargeBlocksToSystem() {
  // A fixed threshold also turns off glibc's raising of it (and of the trim
  // threshold) after large frees.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace orvane::platform
