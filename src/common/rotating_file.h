#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/logger.h"

namespace orvane::logger {

struct RotatingFileOptions {
  std::string path;
  uint64_t maxBytes = 5ull * 1048576;  // a write that would pass it rotates first
  int maxBackups = 3;                  // newest kept
  std::chrono::hours maxAge{28 * 24};  // judged by the time in the backup's name
  bool compress = true;                // gzip, ".gz" appended
};

// Size-rotating file writer. A backup is named after the file, a hyphen and the
// rotation time in UTC ("agent-2024-01-02T03-04-05.678.json"); pruning and
// compression of backups run on a background thread after each rotation.
std::shared_ptr<Sink> NewRotatingFile(RotatingFileOptions options);

// Backup name of `path` for a rotation at time t.
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace orvane::logger
