/*
 * Tests the system statistics code in three layers. Pure parsers are fed fixed /proc-style text,
 * the live readers run against this machine, and the JSON records are checked for a fixed key
 * order. The parsers take their scaling factors (page size, clock ticks) as arguments, so their
 * results can be traced by hand here. The live readers return empty values on failure.
 */
#include "common/platform/system.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(SystemParse, MeminfoInBytesWithCacheAndAvailable) {
  const char* meminfo =
      "MemTotal:        1000 kB\n"
      "MemFree:          100 kB\n"
      "MemAvailable:     600 kB\n"
      "Buffers:           50 kB\n"
      "Cached:           200 kB\n"
      "SReclaimable:      50 kB\n"
      "Shmem:             10 kB\n"
      "SwapTotal:        400 kB\n"
      "SwapFree:         300 kB\n"
      "HugePages_Total:    2\n"
      "Hugepagesize:    2048 kB\n";
  // Each kB value is multiplied by 1024, while HugePages_Total stays a plain count.
  auto m = ParseMeminfo(meminfo);
  EXPECT_EQ(m.total, 1000u * 1024);
  EXPECT_EQ(m.available, 600u * 1024);
  // Cached counts SReclaimable too: 200 + 50 = 250 kB.
  EXPECT_EQ(m.cached, 250u * 1024);
  // 1000 - 100 - 50 - 250 = 600 kB.
  EXPECT_EQ(m.used, 600u * 1024);  // total - free - buffers - cached
  // used / total * 100 = 600 / 1000 * 100 = 60.
  EXPECT_DOUBLE_EQ(m.usedPercent, 60.0);
  EXPECT_EQ(m.shared, 10u * 1024);
  EXPECT_EQ(m.hugepagestotal, 2u);  // a count, not bytes
  EXPECT_EQ(m.hugepagesize, 2048u * 1024);

  // The third argument is the page size. sin and sout are the pswpin and pswpout page counts times
  // 4096, and pgpgin is not used. used is 400 - 300 = 100 kB, which is 25% of 400.
  auto s = ParseSwap(meminfo, "pgpgin 5\npswpin 3\npswpout 7\n", 4096);
  EXPECT_EQ(s.total, 400u * 1024);
  EXPECT_EQ(s.used, 100u * 1024);
  EXPECT_DOUBLE_EQ(s.usedPercent, 25.0);
  EXPECT_EQ(s.sin, 3u * 4096);
  EXPECT_EQ(s.sout, 7u * 4096);

  // No swap at all: no division by zero.
  auto none = ParseSwap("SwapTotal: 0 kB\nSwapFree: 0 kB\n", "", 4096);
  EXPECT_DOUBLE_EQ(none.usedPercent, 0.0);
}

TEST(SystemParse, CpuinfoAndTimes) {
  const char* cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineX\ncpu family\t: 6\nmodel\t\t: 158\n"
      "model name\t: Some CPU @ 3.00GHz\nstepping\t: 10\nmicrocode\t: 0xf0\ncpu MHz\t\t: 2999.5\n"
      "cache size\t: 9216 KB\nphysical id\t: 0\ncore id\t\t: 0\nflags\t\t: fpu vme sse\n\n"
      "processor\t: 1\nvendor_id\t: GenuineX\ncore id\t\t: 1\n";
  // A new record starts at each "processor" line, so the second record holds only the few fields
  // given for it. The family, model and core id stay strings, while stepping and the leading
  // number of the cache size ("9216 KB") become numbers.
  auto cpus = ParseCpuinfo(cpuinfo);
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].family, "6");
  EXPECT_EQ(cpus[0].model, "158");
  EXPECT_EQ(cpus[0].stepping, 10);
  EXPECT_EQ(cpus[0].modelName, "Some CPU @ 3.00GHz");
  EXPECT_DOUBLE_EQ(cpus[0].mhz, 2999.5);
  EXPECT_EQ(cpus[0].cacheSize, 9216);
  EXPECT_EQ(cpus[0].flags, (std::vector<std::string>{"fpu", "vme", "sse"}));
  EXPECT_EQ(cpus[1].cpu, 1);
  EXPECT_EQ(cpus[1].coreId, "1");

  // The second argument is ticks per second, so each field is divided by 100. For example, user
  // 100 gives 1.0 and the tenth field 10 gives guestNice 0.1. Only the aggregate "cpu" line
  // counts, and text without one yields no value.
  auto t = ParseCpuTimesTotal("cpu  100 20 30 400 5 6 7 8 9 10\ncpu0 1 2 3 4\n", 100);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->cpu, "cpu-total");
  EXPECT_DOUBLE_EQ(t->user, 1.0);
  EXPECT_DOUBLE_EQ(t->nice, 0.2);
  EXPECT_DOUBLE_EQ(t->system, 0.3);
  EXPECT_DOUBLE_EQ(t->idle, 4.0);
  EXPECT_DOUBLE_EQ(t->guestNice, 0.1);
  EXPECT_FALSE(ParseCpuTimesTotal("intr 1 2\n", 100).has_value());
}

TEST(SystemParse, PartitionsLeaveOutPseudoFileSystems) {
  // In the filesystems list, lines starting with "nodev" mark pseudo file systems, and ext4 and
  // vfat lack that mark. The mounts on proc and tmpfs are therefore dropped, the line with too few
  // fields is skipped, and the escape \040 in a mount point decodes to a space.
  const char* filesystems = "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\n";
  const char* mounts =
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw,nosuid 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /media/My\\040Disk vfat ro,noexec 0 0\n"
      "short line\n";
  auto parts = ParsePartitions(mounts, filesystems);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].device, "/dev/sda1");
  EXPECT_EQ(parts[0].mountpoint, "/");
  EXPECT_EQ(parts[0].fstype, "ext4");
  EXPECT_EQ(parts[0].opts, "rw,relatime");
  EXPECT_EQ(parts[1].mountpoint, "/media/My Disk");
  EXPECT_EQ(parts[1].opts, "ro,noexec");
}

// These checks read the running machine, so they only bound values and do not fix them.
TEST(SystemLive, ReadsThisMachine) {
  auto mem = GetVirtualMemory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  auto up = Uptime();
  ASSERT_TRUE(up.has_value());
  EXPECT_GT(*up, 0.0);
  auto rss = OwnResidentMemory();
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 1024u * 1024);  // a test binary holds more than a megabyte
  auto cpus = GetCpuInfo();
  ASSERT_TRUE(cpus.has_value());
  EXPECT_FALSE(cpus->empty());
  auto times = GetCpuTimesTotal();
  ASSERT_TRUE(times.has_value());
  EXPECT_GT(times->user + times->system + times->idle, 0.0);
  auto host = GetHostInfo();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->hostname.empty());
  EXPECT_GT(host->procs, 0u);
  auto usage = GetDiskUsage("/");
  ASSERT_TRUE(usage.has_value());
  EXPECT_GT(usage->total, 0u);
  EXPECT_LE(usage->free, usage->total);
  // A path that does not exist gives no value rather than zeros.
  EXPECT_FALSE(GetDiskUsage("/no/such/folder").has_value());
}

TEST(SystemJson, RecordsKeepTheirKeyOrder) {
  // Collects keys in the iteration order of OrderedJson, which is insertion order, so the lists
  // below show the order in which ToJson adds fields.
  auto keys = [](const json::OrderedJson& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(SwapMemory{}.ToJson()),
            (std::vector<std::string>{"total", "used", "free", "usedPercent", "sin", "sout"}));
  EXPECT_EQ(keys(Partition{}.ToJson()), (std::vector<std::string>{"device", "mountpoint", "fstype", "opts"}));
  EXPECT_EQ(keys(VirtualMemory{}.ToJson()).size(), 34u);
  EXPECT_EQ(keys(HostInfo{}.ToJson()).front(), "hostname");
  EXPECT_EQ(keys(HostInfo{}.ToJson()).back(), "hostid");
  EXPECT_EQ(keys(CpuTimes{}.ToJson()).back(), "stolen");
  // Default records serialize every field: empty strings, zeros, and an empty array (not null) for
  // flags.
  EXPECT_EQ(json::MustMarshal(CpuInfo{}.ToJson()),
            R"({"cpu":0,"vendorId":"","family":"","model":"","stepping":0,"physicalId":"","coreId":"",)"
            R"("cores":0,"modelName":"","mhz":0,"cacheSize":0,"flags":[],"microcode":""})");
}

}  // namespace
}  // namespace orvane::platform
