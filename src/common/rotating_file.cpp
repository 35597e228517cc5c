/*
 * Writes log lines to one file; when a line would push it past maxBytes, the file is renamed to a
 * UTC-timestamped backup and a new one is started. Writes and rotations run under mu_ and only
 * raise millPending_; a background thread then prunes backups by count and age and gzips the ones
 * it keeps. BackupName and parseBackupTime must keep the same name format, or pruning passes over
 * backups it cannot read.
 */
#include "common/rotating_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace orvane::logger {
namespace fs = std::filesystem;
namespace {

// Only its length is used: a time part of any other length is not a backup.
constexpr std::string_view kTimeFormatLen = "2006-01-02T15-04-05.000";

struct Split {
  std::string dir, prefix, ext;  // prefix = base name without extension, plus "-"
};

// "logs/agent.json" gives dir "logs", prefix "agent-" and ext ".json"; a bare file name gets dir
// "." so there is always a folder to scan.
Split split(const std::string& path) {
  fs::path p(path);
  Split s;
  s.dir = p.parent_path().string();
  if (s.dir.empty()) s.dir = ".";
  s.ext = p.extension().string();
  s.prefix = p.stem().string() + "-";
  return s;
}

// Reads a name's time part back as UTC, as BackupName wrote it: "2024-01-02T03-04-05.678" becomes
// that second plus 678 ms; a wrong length or fewer than seven fields means the file is not a
// backup.
std::optional<std::chrono::system_clock::time_point> parseBackupTime(std::string_view text) {
  if (text.size() != kTimeFormatLen.size()) return std::nullopt;
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

// The source is deleted only after gzclose succeeds; on any failure the partial destination is
// removed, leaving the plain file as the one copy.
Status gzipFile(const std::string& src, const std::string& dst) {
  FILE* in = std::fopen(src.c_str(), "rb");
  if (in == nullptr) return Fail(fmt::format("open {}: {}", src, std::strerror(errno)));
  gzFile out = gzopen(dst.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return Fail(fmt::format("create {}", dst));
  }
  char buf[65536];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  std::fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    std::remove(dst.c_str());
    return Fail(fmt::format("compress {}", src));
  }
  std::remove(src.c_str());
  return {};
}

class RotatingFile final : public Sink {
 public:
  explicit RotatingFile(RotatingFileOptions o) : opts_(std::move(o)), parts_(split(opts_.path)) {
    miller_ = std::jthread([this](std::stop_token st) {
      pthread_setname_np(pthread_self(), "log-mill");
      millLoop(st);
    });
  }

  // The notify wakes a waiting millLoop so it sees the stop; a mill still pending runs once more
  // before the thread returns.
  ~RotatingFile() override {
    miller_.request_stop();
    millCv_.notify_all();
    miller_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Example with maxBytes 100 and size_ 90: a 20-byte line rotates first, while a 10-byte line
  // fits exactly. Short writes and EINTR are retried until the whole line is out.
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (line.size() > opts_.maxBytes) {
      return Fail(fmt::format("write length {} exceeds maximum file size {}", line.size(), opts_.maxBytes));
    }
    if (fd_ < 0) {
      if (auto st = openExisting(); !st) return st;
    }
    if (size_ + line.size() > opts_.maxBytes) {
      if (auto st = rotate(); !st) return st;
    }
    const uint64_t start = size_;
    size_t off = 0;
    while (off < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        // A line cut short (a full disk) is taken back, so that the next
        // line does not end up glued to half a record.
        if (off > 0 && ::ftruncate(fd_, static_cast<off_t>(start)) == 0) size_ = start;
        return Fail(fmt::format("write {}: {}", opts_.path, std::strerror(err)));
      }
      off += static_cast<size_t>(n);
      size_ += static_cast<uint64_t>(n);
    }
    return {};
  }

 private:
  // Appends to the file already there and counts its current size (0 if fstat fails), so a restart
  // keeps filling it up to maxBytes.
  Status openExisting() {
    fd_ = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return Fail(fmt::format("open {}: {}", opts_.path, std::strerror(errno)));
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Backups left behind by an earlier run (too many, too old, not yet
    // compressed) are dealt with now rather than at the next rotation.
    requestMill();
    return {};
  }

  // If the rename fails, fd_ stays -1 and the next Write reopens the old file through
  // openExisting.
  Status rotate() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    std::error_code ec;
    if (fs::exists(opts_.path, ec)) {
      // Two rotations within one millisecond would share a name; the later
      // one moves on by a millisecond instead of replacing the earlier backup.
      auto t = std::chrono::system_clock::now();
      std::string backup = BackupName(opts_.path, t);
      while (fs::exists(backup, ec) || fs::exists(backup + ".gz", ec)) {
        t += std::chrono::milliseconds(1);
        backup = BackupName(opts_.path, t);
      }
      fs::rename(opts_.path, backup, ec);
      if (ec) return Fail(fmt::format("rotate {}: {}", opts_.path, ec.message()));
    }
    fd_ = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return Fail(fmt::format("open {}: {}", opts_.path, std::strerror(errno)));
    size_ = 0;
    requestMill();
    return {};
  }

  // Several requests made before the thread wakes fold into one pass; one made during a pass makes
  // the loop run again.
  void requestMill() {
    {
      std::lock_guard l(millMu_);
      millPending_ = true;
    }
    millCv_.notify_all();
  }

  void millLoop(std::stop_token st) {
    while (true) {
      {
        std::unique_lock l(millMu_);
        millCv_.wait(l, [&] { return millPending_ || st.stop_requested(); });
        if (!millPending_ && st.stop_requested()) return;
        millPending_ = false;
      }
      millOnce();
    }
  }

  struct Backup {
    std::string path;
    std::chrono::system_clock::time_point time;
    bool compressed;
  };

  void millOnce() {
    std::vector<Backup> backups;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parts_.dir, ec)) {
      if (!entry.is_regular_file(ec)) continue;
      std::string name = entry.path().filename().string();
      if (!name.starts_with(parts_.prefix)) continue;
      bool gz = false;
      std::string_view rest(name);
      rest.remove_prefix(parts_.prefix.size());
      if (rest.ends_with(parts_.ext + ".gz")) {
        gz = true;
        rest.remove_suffix(parts_.ext.size() + 3);
      } else if (rest.ends_with(parts_.ext)) {
        rest.remove_suffix(parts_.ext.size());
      } else {
        continue;
      }
      auto t = parseBackupTime(rest);
      if (!t) continue;
      backups.push_back({entry.path().string(), *t, gz});
    }
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
    // A backup may exist both plain and compressed when compression was cut
    // off; both copies count as one backup and share its fate.
    std::vector<Backup> keep;
    std::vector<std::string> remove;
    std::vector<std::string> seen;
    const auto cutoff = std::chrono::system_clock::now() - opts_.maxAge;
    // Example with maxBackups 2 and backups t3 (plain and .gz), t2, t1: both t3 copies rank 1 and
    // t2 ranks 2, so they stay; t1 ranks 3 and is removed.
    for (const auto& b : backups) {
      std::string stem = b.compressed ? b.path.substr(0, b.path.size() - 3) : b.path;
      const bool dup = std::find(seen.begin(), seen.end(), stem) != seen.end();
      if (!dup) seen.push_back(stem);
      // Copies of one backup sit next to each other (same time), so seen.size()
      // is that backup's rank among the newest.
      if (static_cast<int>(seen.size()) > opts_.maxBackups || b.time < cutoff) {
        remove.push_back(b.path);
      } else {
        keep.push_back(b);
      }
    }
    for (const auto& p : remove) fs::remove(p, ec);
    // A plain backup kept beside its own .gz copy is compressed again; gzopen with "wb" replaces
    // the old .gz and the plain copy is then deleted.
    if (!opts_.compress) return;
    for (const auto& b : keep) {
      if (b.compressed) continue;
      if (auto st = gzipFile(b.path, b.path + ".gz"); !st) {
        // The plain backup stays and is tried again on the next pass.
        std::fprintf(stderr, "logger: %s\n", st.error().message.c_str());
      }
    }
  }

  RotatingFileOptions opts_;
  Split parts_;
  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  uint64_t size_ = 0;

  std::mutex millMu_;  // guards millPending_
  std::condition_variable millCv_;
  bool millPending_ = false;
  // Assigned in the constructor body, once every member its thread uses has been constructed.
  std::jthread miller_;
};

}  // namespace

// Milliseconds since the epoch are split into UTC seconds for the date and time and a three-digit
// remainder, then placed between prefix and extension in the file's own folder.
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  const Split s = split(path);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string name = fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", s.prefix, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, s.ext);
  return (fs::path(s.dir) / name).string();
}

std::shared_ptr<Sink> NewRotatingFile(RotatingFileOptions options) {
  return std::make_shared<RotatingFile>(std::move(options));
}

}  // namespace orvane::logger
