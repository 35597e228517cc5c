/*
 * Gathers device health in two ways. One is a set of status functions registered with the
 * collector, each querying the platform anew when called. The other is a background thread that,
 * once per interval, takes a StatsReading through a Probe and appends it to a bounded list.
 * GetStatus hands over the accumulated list and empties it, so each reading is delivered once. The
 * destructor stops the ticker and joins the thread before the members go away.
 */
#include "agent/stats/monitor.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/concurrency.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/platform.h"
#include "common/platform/displays.h"
#include "common/platform/network.h"
#include "orvane/build_info.h"

extern char** environ;

namespace orvane::stats {
namespace {

constexpr std::string_view kTag = "StatsMonitor";

// An empty or all-whitespace view gives an empty view; " ro " gives "ro".
std::string_view trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

json::Json agentStatus() {
  json::Json env = json::Json::array();
  // Each environ entry is copied as one "NAME=value" string.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.push_back(std::string(*e));
  json::Json m = {
      {"pid", static_cast<int64_t>(getpid())},
      {"arch", platform::Arch()},
      {"buildHash", std::string(build::kCommitHash)},
      {"version", std::string(build::kVersion)},
      {"buildTime", std::string(build::kBuildTime)},
      {"localTime", logger::FormatTimestamp(std::chrono::system_clock::now())},
      {"platform", std::string(constants::kPlatform)},
      {"environment", env},
  };
  auto host = platform::GetHostInfo();
  // A failed host query gives null instead of failing the whole entry.
  m["info"] = host ? json::Json(host->ToJson()) : json::Json(nullptr);
  return m;
}

json::Json cpuStatus() {
  json::Json m = json::Json::object();
  auto info = platform::GetCpuInfo();
  if (info) {
    m["info"] = json::Json::array();
    for (const auto& c : *info) m["info"].push_back(json::Json(c.ToJson()));
  } else {
    m["info"] = nullptr;
  }
  auto times = platform::GetCpuTimesTotal();
  m["times"] = times ? json::Json::array({json::Json(times->ToJson())}) : json::Json(nullptr);
  return m;
}

json::Json memoryStatus() {
  auto swap = platform::GetSwapMemory();
  auto mem = platform::GetVirtualMemory();
  return json::Json{{"swap", swap ? json::Json(swap->ToJson()) : json::Json(nullptr)},
                    {"virtual", mem ? json::Json(mem->ToJson()) : json::Json(nullptr)}};
}

json::Json storageStatus() {
  auto parts = platform::GetPartitions();
  // A failed partition list gives an empty object with no "partitions" key. A mount point whose
  // usage fails stays in the list but is missing from "usage".
  if (!parts) return json::Json::object();
  json::Json list = json::Json::array();
  json::Json usage = json::Json::object();
  for (const auto& p : *parts) {
    list.push_back(json::Json(p.ToJson()));
    if (auto u = platform::GetDiskUsage(p.mountpoint)) usage[p.mountpoint] = json::Json(u->ToJson());
  }
  return json::Json{{"partitions", list}, {"usage", usage}};
}

json::Json networkStatus() {
  auto ifaces = platform::Interfaces();
  // A failed interface query gives {"interfaces": null}.
  if (!ifaces) return json::Json{{"interfaces", nullptr}};
  json::Json list = json::Json::array();
  for (const auto& i : *ifaces) {
    json::Json addrs = json::Json::array();
    for (const auto& a : i.addrs) addrs.push_back(json::Json{{"addr", a}});
    list.push_back(json::Json{{"mtu", i.mtu},
                              {"name", i.name},
                              {"hardwareaddr", i.HardwareAddrString()},
                              {"flags", i.FlagNames()},
                              {"addrs", addrs}});
  }
  return json::Json{{"interfaces", list}};
}

json::Json displayStatus() {
  json::Json list = json::Json::array();
  for (const auto& r : platform::DisplayBounds()) list.push_back(json::Json(r.ToJson()));
  return json::Json{{"bounds", list}};
}

class monitor final : public Monitor {
 public:
  // options_ is declared before ticker_, so it is already initialized when ticker_ reads its
  // interval.
  explicit monitor(MonitorOptions options) : options_(std::move(options)), ticker_(options_.interval) {}

  // join waits for the loop, which exits only when ticker_.Wait() returns false; Stop is called
  // first for that.
  ~monitor() override {
    ticker_.Stop();
    if (sampler_.joinable()) sampler_.join();
  }

  void start() {
    sampler_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), "StatsSampler");
      while (ticker_.Wait()) {
        const auto now = std::chrono::system_clock::now();
        // The sample is taken before the lock, so slow probes do not block GetStatus.
        auto reading =
            TakeSample(options_.probe, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
        std::unique_lock l(lock);
        // maxReadings 0 means no bound. With a bound of 1440 and 1440 readings stored, 1440-1440+1
        // = 1 oldest reading is erased, so after the push the list holds 1440 again.
        if (options_.maxReadings > 0 && readings.size() >= options_.maxReadings) {
          readings.erase(readings.begin(), readings.begin() + static_cast<std::ptrdiff_t>(readings.size() -
                                                                                          options_.maxReadings + 1));
        }
        readings.push_back(std::move(reading));
      }
    });
  }

  // Uses the exclusive lock; swapping leaves the member list empty for the next readings.
  std::vector<StatsReading> GetStatus() override {
    std::vector<StatsReading> taken;
    std::unique_lock l(lock);
    taken.swap(readings);
    return taken;
  }

 private:
  const MonitorOptions options_;
  Ticker ticker_;
  std::shared_mutex lock;               // guards readings
  std::vector<StatsReading> readings;   // oldest first, at most options_.maxReadings
  std::jthread sampler_;
};

}  // namespace

// The options are split on commas and each one is trimmed. "rw, noatime" and "" give true,
// "noatime, ro" gives false, and "rox" gives true because only exact matches count.
bool isWritablePartition(const std::string& opts) {
  std::string_view rest = opts;
  while (true) {
    auto comma = rest.find(',');
    auto opt = trimmed(rest.substr(0, comma));
    if (opt == "ro" || opt == "ro.compress") return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// Each failed probe leaves its field at the default. disk is absent only when the partition list
// fails; it is an empty map when no writable partition reports usage.
StatsReading TakeSample(const Probe& probe, int64_t time) {
  StatsReading r;
  r.time = time;
  if (auto m = probe.memory()) {
    r.totalmem = m->total;
    r.freemem = m->available;
  }
  if (auto up = probe.uptime()) r.uptime = *up;
  if (auto parts = probe.partitions()) {
    r.disk.emplace();
    for (const auto& p : *parts) {
      if (!isWritablePartition(p.opts)) continue;
      if (auto u = probe.usage(p.mountpoint)) (*r.disk)[p.mountpoint] = DiskStats{u->free, u->total};
    }
  }
  if (auto rss = probe.residentMemory()) {
    r.rss = *rss;
    r.rssRead = true;
  }
  return r;
}

json::OrderedJson StatsReading::ToJson() const {
  json::OrderedJson memory = json::OrderedJson::object();
  // "player" appears only when rss was read, while "process.rss" is always present and 0 when it
  // was not.
  if (rssRead) memory["player"] = rss;
  json::OrderedJson diskJson = nullptr;
  if (disk) {
    diskJson = json::OrderedJson::object();
    for (const auto& [mount, d] : *disk) diskJson[mount] = json::OrderedJson{{"free", d.free}, {"total", d.total}};
  }
  return json::OrderedJson{
      {"stats",
       {{"os", {{"totalmem", totalmem}, {"freemem", freemem}, {"uptime", uptime}, {"loadavg", nullptr}}},
        {"process", {{"rss", rss}, {"heapTotal", 0}, {"heapUsed", 0}}},
        {"memory", memory},
        {"disk", diskJson}}},
      {"time", time}};
}

json::OrderedJson ToJson(const std::vector<StatsReading>& readings) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& r : readings) list.push_back(r.ToJson());
  return list;
}

std::shared_ptr<Monitor> NewMonitor(std::shared_ptr<status::Collector> collector, MonitorOptions options) {
  auto m = std::make_shared<monitor>(std::move(options));
  // A null collector skips registration; a failed registration is only logged, and the sampler
  // starts in both cases.
  if (collector) {
    const std::pair<const char*, json::Json (*)()> functions[] = {
        {"agent", agentStatus},           {"system::cpu", cpuStatus},
        {"system::memory", memoryStatus}, {"system::storage", storageStatus},
        {"system::network", networkStatus}, {"system::display", displayStatus},
    };
    for (const auto& [name, fn] : functions) {
      auto s = collector->Register(name, [fn]() -> std::optional<status::StatusMap> { return fn(); });
      if (!s) logger::Warningf(kTag, "Failed to register a status function", {{"name", name}, {"error", s.error().message}});
    }
  }
  m->start();
  return m;
}

}  // namespace orvane::stats
