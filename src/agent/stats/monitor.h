#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/status/collector.h"
#include "common/json.h"
#include "common/platform/system.h"

namespace orvane::stats {

struct DiskStats {
  uint64_t free = 0;
  uint64_t total = 0;
};

// One sample of the device's health.
struct StatsReading {
  uint64_t totalmem = 0;
  uint64_t freemem = 0;  // available physical memory
  double uptime = 0;     // seconds since the machine started
  uint64_t rss = 0;      // the agent's resident memory; 0 when unreadable
  bool rssRead = false;  // whether "memory" holds "player"
  // Writable partitions by mount point; absent when the partition list failed.
  std::optional<std::map<std::string, DiskStats>> disk;
  int64_t time = 0;  // seconds since the Unix epoch

  // {"stats":{"os":{...},"process":{...},"memory":{...},"disk":{...}|null},"time":N}
  json::OrderedJson ToJson() const;
};

// A list of readings as JSON; `[]` when empty.
json::OrderedJson ToJson(const std::vector<StatsReading>& readings);

// Read-only unless no option is exactly "ro" or "ro.compress".
bool isWritablePartition(const std::string& opts);

// Where the sampler's figures come from; the platform by default.
struct Probe {
  std::function<Result<platform::VirtualMemory>()> memory = platform::GetVirtualMemory;
  std::function<Result<double>()> uptime = platform::Uptime;
  std::function<Result<std::vector<platform::Partition>>()> partitions = platform::GetPartitions;
  std::function<Result<platform::DiskUsage>(const std::string&)> usage = platform::GetDiskUsage;
  std::function<Result<uint64_t>()> residentMemory = platform::OwnResidentMemory;
};

// A day of readings at one a minute. A server that never fetches them cannot
// make the list grow past this: the oldest reading gives way to the newest.
inline constexpr size_t kMaxReadings = 1440;

struct MonitorOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  size_t maxReadings = kMaxReadings;
  Probe probe;
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  // The readings taken since the previous call, oldest first; starts a new list.
  virtual std::vector<StatsReading> GetStatus() = 0;
};

// Takes one sample with the given time (seconds since the Unix epoch).
StatsReading TakeSample(const Probe& probe, int64_t time);

// Registers the status functions "agent", "system::cpu", "system::memory",
// "system::storage", "system::network" and "system::display" and starts the
// sampler, whose first sample comes one interval after this call.
std::shared_ptr<Monitor> NewMonitor(std::shared_ptr<status::Collector> collector, MonitorOptions options = {});

}  // namespace orvane::stats
