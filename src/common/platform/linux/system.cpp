#include "common/platform/system.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace orvane::platform {
namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": cannot read", Error::Kind::NotFound);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
T number(std::string_view s) {
  T v{};
  s = trim(s);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// "Key:   123 kB" lines into bytes (counts without a unit stay counts).
std::map<std::string, uint64_t, std::less<>> meminfoValues(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> out;
  for (auto line : lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = fields(line.substr(colon + 1));
    if (f.empty()) continue;
    uint64_t v = number<uint64_t>(f[0]);
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    out[std::string(trim(line.substr(0, colon)))] = v;
  }
  return out;
}

// Mount points escape blanks and a few other bytes as octal "\040".
std::string unescapeMount(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) &&
        octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::map<std::string, std::string> osRelease() {
  std::map<std::string, std::string> out;
  auto text = readFile("/etc/os-release");
  if (!text) return out;
  for (auto line : lines(*text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto v = trim(line.substr(eq + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    out[std::string(trim(line.substr(0, eq)))] = std::string(v);
  }
  return out;
}

}  // namespace

json::OrderedJson VirtualMemory::ToJson() const {
  return json::OrderedJson{
      {"total", total},           {"available", available},     {"used", used},
      {"usedPercent", usedPercent}, {"free", free},             {"active", active},
      {"inactive", inactive},     {"wired", wired},             {"laundry", laundry},
      {"buffers", buffers},       {"cached", cached},           {"writeback", writeback},
      {"dirty", dirty},           {"writebacktmp", writebacktmp}, {"shared", shared},
      {"slab", slab},             {"sreclaimable", sreclaimable}, {"pagetables", pagetables},
      {"swapcached", swapcached}, {"commitlimit", commitlimit}, {"committedas", committedas},
      {"hightotal", hightotal},   {"highfree", highfree},       {"lowtotal", lowtotal},
      {"lowfree", lowfree},       {"swaptotal", swaptotal},     {"swapfree", swapfree},
      {"mapped", mapped},         {"vmalloctotal", vmalloctotal}, {"vmallocused", vmallocused},
      {"vmallocchunk", vmallocchunk}, {"hugepagestotal", hugepagestotal},
      {"hugepagesfree", hugepagesfree}, {"hugepagesize", hugepagesize}};
}

json::OrderedJson SwapMemory::ToJson() const {
  return json::OrderedJson{{"total", total}, {"used", used}, {"free", free},
                           {"usedPercent", usedPercent}, {"sin", sin}, {"sout", sout}};
}

json::OrderedJson HostInfo::ToJson() const {
  return json::OrderedJson{{"hostname", hostname},
                           {"uptime", uptime},
                           {"bootTime", bootTime},
                           {"procs", procs},
                           {"os", os},
                           {"platform", platform},
                           {"platformFamily", platformFamily},
                           {"platformVersion", platformVersion},
                           {"kernelVersion", kernelVersion},
                           {"virtualizationSystem", virtualizationSystem},
                           {"virtualizationRole", virtualizationRole},
                           {"hostid", hostid}};
}

json::OrderedJson CpuInfo::ToJson() const {
  return json::OrderedJson{{"cpu", cpu},
                           {"vendorId", vendorId},
                           {"family", family},
                           {"model", model},
                           {"stepping", stepping},
                           {"physicalId", physicalId},
                           {"coreId", coreId},
                           {"cores", cores},
                           {"modelName", modelName},
                           {"mhz", mhz},
                           {"cacheSize", cacheSize},
                           {"flags", flags},
                           {"microcode", microcode}};
}

json::OrderedJson CpuTimes::ToJson() const {
  return json::OrderedJson{{"cpu", cpu},       {"user", user},   {"system", system},
                           {"idle", idle},     {"nice", nice},   {"iowait", iowait},
                           {"irq", irq},       {"softirq", softirq}, {"steal", steal},
                           {"guest", guest},   {"guestNice", guestNice}, {"stolen", stolen}};
}

json::OrderedJson Partition::ToJson() const {
  return json::OrderedJson{{"device", device}, {"mountpoint", mountpoint}, {"fstype", fstype}, {"opts", opts}};
}

json::OrderedJson DiskUsage::ToJson() const {
  return json::OrderedJson{{"path", path},
                           {"fstype", fstype},
                           {"total", total},
                           {"free", free},
                           {"used", used},
                           {"usedPercent", usedPercent},
                           {"inodesTotal", inodesTotal},
                           {"inodesUsed", inodesUsed},
                           {"inodesFree", inodesFree},
                           {"inodesUsedPercent", inodesUsedPercent}};
}

VirtualMemory ParseMeminfo(std::string_view meminfo) {
  auto v = meminfoValues(meminfo);
  auto get = [&](std::string_view k) -> uint64_t {
    auto it = v.find(k);
    return it == v.end() ? 0 : it->second;
  };
  VirtualMemory m;
  m.total = get("MemTotal");
  m.free = get("MemFree");
  m.buffers = get("Buffers");
  m.sreclaimable = get("SReclaimable");
  // Reclaimable slab counts as cache, as the kernel's own "free" tool shows it.
  m.cached = get("Cached") + m.sreclaimable;
  m.available = v.contains("MemAvailable") ? get("MemAvailable") : m.free + m.buffers + m.cached;
  const uint64_t notUsed = m.free + m.buffers + m.cached;
  m.used = m.total > notUsed ? m.total - notUsed : 0;
  m.usedPercent = percent(m.used, m.total);
  m.active = get("Active");
  m.inactive = get("Inactive");
  m.writeback = get("Writeback");
  m.dirty = get("Dirty");
  m.writebacktmp = get("WritebackTmp");
  m.shared = get("Shmem");
  m.slab = get("Slab");
  m.pagetables = get("PageTables");
  m.swapcached = get("SwapCached");
  m.commitlimit = get("CommitLimit");
  m.committedas = get("Committed_AS");
  m.hightotal = get("HighTotal");
  m.highfree = get("HighFree");
  m.lowtotal = get("LowTotal");
  m.lowfree = get("LowFree");
  m.swaptotal = get("SwapTotal");
  m.swapfree = get("SwapFree");
  m.mapped = get("Mapped");
  m.vmalloctotal = get("VmallocTotal");
  m.vmallocused = get("VmallocUsed");
  m.vmallocchunk = get("VmallocChunk");
  m.hugepagestotal = get("HugePages_Total");
  m.hugepagesfree = get("HugePages_Free");
  m.hugepagesize = get("Hugepagesize");
  return m;
}

SwapMemory ParseSwap(std::string_view meminfo, std::string_view vmstat, uint64_t pageSize) {
  auto v = meminfoValues(meminfo);
  SwapMemory s;
  s.total = v.contains("SwapTotal") ? v["SwapTotal"] : 0;
  s.free = v.contains("SwapFree") ? v["SwapFree"] : 0;
  s.used = s.total > s.free ? s.total - s.free : 0;
  s.usedPercent = percent(s.used, s.total);
  for (auto line : lines(vmstat)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    if (f[0] == "pswpin") s.sin = number<uint64_t>(f[1]) * pageSize;
    if (f[0] == "pswpout") s.sout = number<uint64_t>(f[1]) * pageSize;
  }
  return s;
}

std::vector<CpuInfo> ParseCpuinfo(std::string_view cpuinfo) {
  std::vector<CpuInfo> out;
  for (auto line : lines(cpuinfo)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (key == "processor") {
      out.emplace_back();
      out.back().cpu = number<int32_t>(value);
      out.back().cores = 1;  // one record per logical processor
      continue;
    }
    if (out.empty()) continue;
    CpuInfo& c = out.back();
    if (key == "vendor_id") c.vendorId = value;
    else if (key == "cpu family") c.family = value;
    else if (key == "model") c.model = value;
    else if (key == "stepping") c.stepping = number<int32_t>(value);
    else if (key == "physical id") c.physicalId = value;
    else if (key == "core id") c.coreId = value;
    else if (key == "model name") c.modelName = value;
    else if (key == "cpu MHz") c.mhz = number<double>(value);
    else if (key == "cache size") c.cacheSize = number<int32_t>(fields(value).empty() ? "" : fields(value)[0]);
    else if (key == "flags" || key == "Features") {
      for (auto f : fields(value)) c.flags.emplace_back(f);
    } else if (key == "microcode") c.microcode = value;
  }
  return out;
}

Result<CpuTimes> ParseCpuTimesTotal(std::string_view stat, double ticksPerSecond) {
  for (auto line : lines(stat)) {
    auto f = fields(line);
    if (f.empty() || f[0] != "cpu") continue;
    if (f.size() < 5) break;
    auto at = [&](size_t i) { return i < f.size() ? number<double>(f[i]) / ticksPerSecond : 0.0; };
    CpuTimes t;
    t.cpu = "cpu-total";
    t.user = at(1);
    t.nice = at(2);
    t.system = at(3);
    t.idle = at(4);
    t.iowait = at(5);
    t.irq = at(6);
    t.softirq = at(7);
    t.steal = at(8);
    t.guest = at(9);
    t.guestNice = at(10);
    return t;
  }
  return Fail("no processor line in /proc/stat", Error::Kind::NotFound);
}

std::vector<Partition> ParsePartitions(std::string_view mounts, std::string_view filesystems) {
  std::vector<std::string> nodev;
  for (auto line : lines(filesystems)) {
    auto f = fields(line);
    if (f.size() == 2 && f[0] == "nodev") nodev.emplace_back(f[1]);
  }
  std::vector<Partition> out;
  for (auto line : lines(mounts)) {
    auto f = fields(line);
    if (f.size() < 4) continue;
    if (std::find(nodev.begin(), nodev.end(), f[2]) != nodev.end()) continue;
    out.push_back(Partition{unescapeMount(f[0]), unescapeMount(f[1]), std::string(f[2]), std::string(f[3])});
  }
  return out;
}

Result<VirtualMemory> GetVirtualMemory() {
  auto text = readFile("/proc/meminfo");
  if (!text) return Fail(text.error());
  return ParseMeminfo(*text);
}

Result<SwapMemory> GetSwapMemory() {
  auto mem = readFile("/proc/meminfo");
  if (!mem) return Fail(mem.error());
  auto vm = readFile("/proc/vmstat");
  return ParseSwap(*mem, vm ? *vm : "", static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}

Result<double> Uptime() {
  auto text = readFile("/proc/uptime");
  if (!text) return Fail(text.error());
  auto f = fields(*text);
  if (f.empty()) return Fail("empty /proc/uptime", Error::Kind::Invalid);
  return number<double>(f[0]);
}

Result<HostInfo> GetHostInfo() {
  HostInfo h;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0) h.hostname = name;
  if (auto up = Uptime()) h.uptime = static_cast<uint64_t>(*up);
  if (auto stat = readFile("/proc/stat")) {
    for (auto line : lines(*stat)) {
      auto f = fields(line);
      if (f.size() == 2 && f[0] == "btime") h.bootTime = number<uint64_t>(f[1]);
    }
  }
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (!n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) ++h.procs;
    }
    closedir(d);
  }
  h.os = "linux";
  auto rel = osRelease();
  h.platform = rel["ID"];
  h.platformFamily = rel.contains("ID_LIKE") ? fields(rel["ID_LIKE"]).front() : rel["ID"];
  h.platformVersion = rel["VERSION_ID"];
  utsname u{};
  if (uname(&u) == 0) h.kernelVersion = u.release;
  if (access("/.dockerenv", F_OK) == 0) {
    h.virtualizationSystem = "docker";
    h.virtualizationRole = "guest";
  }
  if (auto id = readFile("/etc/machine-id")) h.hostid = std::string(trim(*id));
  return h;
}

Result<std::vector<CpuInfo>> GetCpuInfo() {
  auto text = readFile("/proc/cpuinfo");
  if (!text) return Fail(text.error());
  return ParseCpuinfo(*text);
}

Result<CpuTimes> GetCpuTimesTotal() {
  auto text = readFile("/proc/stat");
  if (!text) return Fail(text.error());
  return ParseCpuTimesTotal(*text, static_cast<double>(sysconf(_SC_CLK_TCK)));
}

Result<std::vector<Partition>> GetPartitions() {
  auto mounts = readFile("/proc/self/mounts");
  if (!mounts) return Fail(mounts.error());
  auto fs = readFile("/proc/filesystems");
  return ParsePartitions(*mounts, fs ? *fs : "");
}

Result<DiskUsage> GetDiskUsage(const std::string& path) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return Fail("statvfs " + path + ": " + std::strerror(errno));
  DiskUsage u;
  u.path = path;
  if (auto mounts = readFile("/proc/self/mounts")) {
    for (auto line : lines(*mounts)) {
      auto f = fields(line);
      if (f.size() >= 3 && unescapeMount(f[1]) == path) u.fstype = f[2];
    }
  }
  const uint64_t bs = s.f_frsize;
  u.total = static_cast<uint64_t>(s.f_blocks) * bs;
  u.free = static_cast<uint64_t>(s.f_bavail) * bs;
  u.used = static_cast<uint64_t>(s.f_blocks - s.f_bfree) * bs;
  u.usedPercent = percent(u.used, u.used + u.free);
  u.inodesTotal = s.f_files;
  u.inodesFree = s.f_ffree;
  u.inodesUsed = u.inodesTotal > u.inodesFree ? u.inodesTotal - u.inodesFree : 0;
  u.inodesUsedPercent = percent(u.inodesUsed, u.inodesTotal);
  return u;
}

Result<uint64_t> OwnResidentMemory() {
  auto text = readFile("/proc/self/statm");
  if (!text) return Fail(text.error());
  auto f = fields(*text);
  if (f.size() < 2) return Fail("short /proc/self/statm", Error::Kind::Invalid);
  return number<uint64_t>(f[1]) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace orvane::platform
