/*
 * Wraps POSIX calls for whole-file work. WriteAtomic writes a temporary file beside the target,
 * syncs it, renames it over the target and then syncs the folder; ReadAll returns a file's bytes;
 * MakeDirs creates a folder chain. Each failure comes back as a Status or Result that carries the
 * path and the system's reason.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/uuid.h"

namespace orvane::files {

Status WriteAtomic(const std::string& path, std::string_view content, mode_t mode) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary name starts with a dot and ends with eight characters of a fresh UUID. It sits
  // in the target's folder so the rename stays on one file system, and O_EXCL makes open fail
  // rather than reuse an existing file.
  const std::string tmp = (dir / ("." + target.filename().string() + ".tmp-" + uuid::NewV4().substr(0, 8))).string();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      // An interrupted write is retried; a short write advances off and loops for the rest.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(fmt::format("write {}: {}", tmp, std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);  // the umask must not narrow the file's permissions
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("sync {}: {}", tmp, std::strerror(err)));
  }
  // rename replaces an existing target in one step; on failure the temporary file is removed and
  // the target is left untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err)));
  }
  // Make the rename itself durable.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Any open failure is reported with kind NotFound, whatever errno says.
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)), Error::Kind::NotFound);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}", path));
  return ss.str();
}

Status MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", path, ec.message()));
  return {};
}

}  // namespace orvane::files
