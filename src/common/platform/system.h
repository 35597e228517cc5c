#pragma once

// Machine figures: memory, swap, uptime, processors, host, partitions and their
// usage, and the agent's own memory. Each record turns into the JSON object the
// management server reads (keys in this order); a figure the platform does not
// give stays 0 or empty.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace orvane::platform {

struct VirtualMemory {
  uint64_t total = 0, available = 0, used = 0;
  double usedPercent = 0;
  uint64_t free = 0, active = 0, inactive = 0, wired = 0, laundry = 0, buffers = 0, cached = 0,
           writeback = 0, dirty = 0, writebacktmp = 0, shared = 0, slab = 0, sreclaimable = 0,
           pagetables = 0, swapcached = 0, commitlimit = 0, committedas = 0, hightotal = 0,
           highfree = 0, lowtotal = 0, lowfree = 0, swaptotal = 0, swapfree = 0, mapped = 0,
           vmalloctotal = 0, vmallocused = 0, vmallocchunk = 0, hugepagestotal = 0,
           hugepagesfree = 0, hugepagesize = 0;
  json::OrderedJson ToJson() const;
};

struct SwapMemory {
  uint64_t total = 0, used = 0, free = 0;
  double usedPercent = 0;
  uint64_t sin = 0, sout = 0;  // bytes swapped in and out since boot
  json::OrderedJson ToJson() const;
};

struct HostInfo {
  std::string hostname;
  uint64_t uptime = 0;    // seconds
  uint64_t bootTime = 0;  // seconds since the Unix epoch
  uint64_t procs = 0;
  std::string os, platform, platformFamily, platformVersion, kernelVersion;
  std::string virtualizationSystem, virtualizationRole, hostid;
  json::OrderedJson ToJson() const;
};

struct CpuInfo {
  int32_t cpu = 0;
  std::string vendorId, family, model;
  int32_t stepping = 0;
  std::string physicalId, coreId;
  int32_t cores = 0;
  std::string modelName;
  double mhz = 0;
  int32_t cacheSize = 0;  // KB
  std::vector<std::string> flags;
  std::string microcode;
  json::OrderedJson ToJson() const;
};

// Seconds spent in each state.
struct CpuTimes {
  std::string cpu;
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guestNice = 0, stolen = 0;
  json::OrderedJson ToJson() const;
};

struct Partition {
  std::string device, mountpoint, fstype;
  std::string opts;  // comma-separated mount options, such as "rw,relatime"
  json::OrderedJson ToJson() const;
};

struct DiskUsage {
  std::string path, fstype;
  uint64_t total = 0, free = 0, used = 0;
  double usedPercent = 0;
  uint64_t inodesTotal = 0, inodesUsed = 0, inodesFree = 0;
  double inodesUsedPercent = 0;
  json::OrderedJson ToJson() const;
};

Result<VirtualMemory> GetVirtualMemory();
Result<SwapMemory> GetSwapMemory();
// Seconds since the machine started.
Result<double> Uptime();
Result<HostInfo> GetHostInfo();
// One record per processor as the system lists them.
Result<std::vector<CpuInfo>> GetCpuInfo();
// Times summed over all processors, under the name "cpu-total".
Result<CpuTimes> GetCpuTimesTotal();
// Partitions of block devices (pseudo file systems such as proc or tmpfs left out).
Result<std::vector<Partition>> GetPartitions();
Result<DiskUsage> GetDiskUsage(const std::string& path);
// Resident memory of this process in bytes.
Result<uint64_t> OwnResidentMemory();

// Parsers of the kernel's text files, exposed so that fixed texts can be checked.
VirtualMemory ParseMeminfo(std::string_view meminfo);
SwapMemory ParseSwap(std::string_view meminfo, std::string_view vmstat, uint64_t pageSize);
std::vector<CpuInfo> ParseCpuinfo(std::string_view cpuinfo);
Result<CpuTimes> ParseCpuTimesTotal(std::string_view stat, double ticksPerSecond);
// `mounts` as in /proc/self/mounts, `filesystems` as in /proc/filesystems
// (types marked "nodev" have no device and are left out).
std::vector<Partition> ParsePartitions(std::string_view mounts, std::string_view filesystems);

}  // namespace orvane::platform
