/*
 * Tests the stats monitor: the partition-option rule, TakeSample turning a Probe's query results
 * into one reading, and the NewMonitor background sampler whose readings GetStatus drains. It also
 * checks the status functions the monitor registers with a collector. fakeProbe answers each query
 * with fixed values. Counting swaps uptime for a shared counter, so successive readings carry 1,
 * 2, 3 and tests can check order, loss, duplicates and the bound on unfetched readings.
 */
#include "agent/stats/monitor.h"

#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "test_support.h"

namespace orvane::stats {
namespace {

using namespace std::chrono_literals;

TEST(Monitor, WritablePartitionRule) {
  const std::pair<const char*, bool> cases[] = {
      {"rw", true},          {"ro", false},         {"ro.compress", false}, {"rw.compress", true},
      {"rw,noatime", true},  {"noatime,ro", false}, {" ro , nosuid", false}, {"rox,rw", true},
      {"", true},            {"read-only", true},
  };
  // Going by these cases, a partition is read-only when any comma-separated option, trimmed of
  // spaces, is "ro" or begins with "ro."; "rox", "read-only" and empty options count as writable.
  for (const auto& [opts, writable] : cases) EXPECT_EQ(isWritablePartition(opts), writable) << opts;
}

Probe fakeProbe() {
  Probe p;
  p.memory = [] {
    platform::VirtualMemory m;
    m.total = 8000;
    m.available = 3000;
    m.free = 1000;
    return Result<platform::VirtualMemory>(m);
  };
  p.uptime = [] { return Result<double>(12.5); };
  // C: and F: are writable and have usage; D: and E: are read-only, and G: is writable but its
  // usage query fails, so only C: and F: reach the sample.
  p.partitions = [] {
    return Result<std::vector<platform::Partition>>(std::vector<platform::Partition>{
        {"C:", "C:", "NTFS", "rw"},
        {"D:", "D:", "NTFS", "ro"},
        {"E:", "E:", "NTFS", "ro.compress"},
        {"F:", "F:", "NTFS", "rw.compress"},
        {"G:", "G:", "NTFS", "rw"},  // usage fails
    });
  };
  p.usage = [](const std::string& path) -> Result<platform::DiskUsage> {
    if (path == "G:") return Fail("not ready");
    platform::DiskUsage u;
    u.total = path == "C:" ? 500 : 200;
    u.free = path == "C:" ? 100 : 50;
    return u;
  };
  p.residentMemory = [] { return Result<uint64_t>(4096); };
  return p;
}

TEST(Monitor, SampleKeepsWritablePartitionsAndEveryKey) {
  auto r = TakeSample(fakeProbe(), 1700000000);
  // freemem comes from available, not free; the resident size appears as both process.rss and
  // memory.player, heap fields are 0 and loadavg is null.
  EXPECT_EQ(json::MustMarshal(r.ToJson()),
            R"({"stats":{"os":{"totalmem":8000,"freemem":3000,"uptime":12.5,"loadavg":null},)"
            R"("process":{"rss":4096,"heapTotal":0,"heapUsed":0},"memory":{"player":4096},)"
            R"("disk":{"C:":{"free":100,"total":500},"F:":{"free":50,"total":200}}},"time":1700000000})");
}

TEST(Monitor, FailedQueriesLeaveZerosAndNulls) {
  Probe p;
  p.memory = [] { return Result<platform::VirtualMemory>(Fail("no memory")); };
  p.uptime = [] { return Result<double>(Fail("no uptime")); };
  p.partitions = [] { return Result<std::vector<platform::Partition>>(Fail("no list")); };
  p.residentMemory = [] { return Result<uint64_t>(Fail("no rss")); };
  // Each failed query leaves zeros, an empty memory object and a null disk; usage is never set, as
  // no partition list is returned.
  EXPECT_EQ(json::MustMarshal(TakeSample(p, 5).ToJson()),
            R"({"stats":{"os":{"totalmem":0,"freemem":0,"uptime":0,"loadavg":null},)"
            R"("process":{"rss":0,"heapTotal":0,"heapUsed":0},"memory":{},"disk":null},"time":5})");
  EXPECT_EQ(json::MustMarshal(ToJson(std::vector<StatsReading>{})), "[]");
}

// A probe whose uptime counts the samples, so readings can be told apart.
struct Counting {
  // Shared so that the probe copy held by the monitor and the test's copy count the same samples.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  Probe probe() const {
    Probe p = fakeProbe();
    // Pre-increment makes the first reading's uptime 1.
    p.uptime = [c = count] { return Result<double>(static_cast<double>(++*c)); };
    return p;
  }
};

void expectConsecutive(const std::vector<StatsReading>& rs, double first) {
  for (size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].uptime, first + static_cast<double>(i));
}

TEST(Monitor, FetchTakesEveryReadingOnceOldestFirst) {
  {
    MonitorOptions o;
    o.interval = 1h;
    auto m = NewMonitor(nullptr, o);
    // With a one-hour interval no sample exists yet, so the first fetch is empty.
    EXPECT_TRUE(m->GetStatus().empty());  // before the first interval has passed
  }
  Counting c;
  MonitorOptions o;
  o.interval = 5ms;
  o.probe = c.probe();
  auto m = NewMonitor(nullptr, o);
  ASSERT_TRUE(testing::WaitFor([&] { return *c.count >= 3; }));
  auto first = m->GetStatus();
  ASSERT_FALSE(first.empty());
  expectConsecutive(first, 1);
  const auto taken = first.size();
  ASSERT_TRUE(testing::WaitFor([&] { return *c.count >= static_cast<int>(taken) + 3; }));
  auto second = m->GetStatus();
  ASSERT_FALSE(second.empty());
  // The second batch starts right after the last reading of the first, so a reading is neither
  // lost nor returned twice.
  expectConsecutive(second, static_cast<double>(taken) + 1);  // nothing lost, nothing twice
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(second.back().time, now);
  // The reading's time is in whole seconds of wall-clock time, within the last minute.
  EXPECT_GE(second.back().time, now - 60);
}

TEST(Monitor, UnfetchedReadingsAreBounded) {
  Counting c;
  MonitorOptions o;
  o.interval = 1ms;
  o.maxReadings = 4;
  o.probe = c.probe();
  auto m = NewMonitor(nullptr, o);
  ASSERT_TRUE(testing::WaitFor([&] { return *c.count >= 20; }));
  auto rs = m->GetStatus();
  ASSERT_LE(rs.size(), 4u);
  ASSERT_GE(rs.size(), 3u);
  // With at most 4 kept after at least 20 samples, the oldest kept uptime is at least 16; older
  // readings were dropped.
  EXPECT_GE(rs.front().uptime, 16);  // the newest were kept
  expectConsecutive(rs, rs.front().uptime);
}

TEST(Monitor, RegistersStatusFunctions) {
  // Unsetting DISPLAY makes the display status an empty bounds array.
  testing::ScopedEnv display("DISPLAY", nullptr);
  // A value that itself holds '=' checks that environment entries are reported whole as
  // NAME=value.
  testing::ScopedEnv marker("ORVANE_STATS_TEST", "x=y");
  auto collector = status::NewCollector();
  MonitorOptions o;
  o.interval = 1h;
  auto m = NewMonitor(collector, o);
  auto all = collector->Collect();
  const auto& agent = all["agent"];
  EXPECT_EQ(agent["pid"], getpid());
  EXPECT_EQ(agent["version"], "2.45.2");
  EXPECT_EQ(agent["platform"], "win32");
  EXPECT_EQ(agent["arch"].get<std::string>().substr(0, 3), "x64");
  EXPECT_TRUE(logger::ParseTimestamp(agent["localTime"].get<std::string>()).has_value());
  const auto& env = agent["environment"];
  EXPECT_NE(std::find(env.begin(), env.end(), "ORVANE_STATS_TEST=x=y"), env.end());
  EXPECT_FALSE(agent["info"]["hostname"].get<std::string>().empty());
  EXPECT_FALSE(all["system::cpu"]["info"].empty());
  EXPECT_EQ(all["system::cpu"]["times"].size(), 1u);
  EXPECT_GT(all["system::memory"]["virtual"]["total"].get<uint64_t>(), 0u);
  EXPECT_TRUE(all["system::memory"]["swap"].contains("sout"));
  EXPECT_TRUE(all["system::storage"].empty() || all["system::storage"]["partitions"].is_array());
  const auto& ifaces = all["system::network"]["interfaces"];
  auto lo = std::find_if(ifaces.begin(), ifaces.end(), [](const json::Json& i) { return i["name"] == "lo"; });
  ASSERT_NE(lo, ifaces.end());
  EXPECT_NE(std::find((*lo)["addrs"].begin(), (*lo)["addrs"].end(), json::Json{{"addr", "127.0.0.1/8"}}),
            (*lo)["addrs"].end());
  EXPECT_EQ(all["system::display"], (json::Json{{"bounds", json::Json::array()}}));
}

}  // namespace
}  // namespace orvane::stats
