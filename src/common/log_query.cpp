#include <cstring>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "common/logger.h"

namespace orvane::logger {
namespace {

using Clock = std::chrono::system_clock;
constexpr size_t kMaxLineBytes = 65536;

LogLine errorLine(const std::string& error, Clock::time_point at) {
  LogLine l;
  l.message = "Error while reading the log file";
  l.level = "warn";
  l.tag = "LogQuery";
  l.timestamp = FormatTimestamp(at);
  l.extra = json::Json{{"error", error}};
  return l;
}

std::optional<LogLine> decode(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  LogLine l;
  const auto& j = *parsed;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("message", l.message) || !str("level", l.level) || !str("tag", l.tag) ||
      !str("timestamp", l.timestamp)) {
    return std::nullopt;
  }
  if (auto it = j.find("extra"); it != j.end()) {
    if (!it->is_object() && !it->is_null()) return std::nullopt;
    if (it->is_object()) l.extra = *it;
  }
  return l;
}

}  // namespace

std::optional<Clock::time_point> ParseTimestamp(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (size_t k = pos - start; k < 9; ++k) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  const time_t secs = timegm(&tm) - offset;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                       std::chrono::nanoseconds(nanos)));
}

std::vector<LogLine> Find(std::string_view level, Clock::time_point start, Clock::time_point end) {
  return FindAt(level, start, end, Clock::now());
}

std::vector<LogLine> FindAt(std::string_view level, Clock::time_point start, Clock::time_point end,
                            Clock::time_point now) {
  using namespace std::chrono_literals;
  const auto effectiveEnd = (end < now && now - end < 7 * 24h) ? end : now;
  const auto effectiveStart = (start <= effectiveEnd && effectiveEnd - start <= 1h) ? start : effectiveEnd - 1h;

  std::vector<LogLine> out;
  const std::string file = CurrentFile();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    out.push_back(errorLine(fmt::format("open {}: {}", file, std::strerror(errno)), now));
    return out;
  }
  std::string line;
  while (true) {
    line.clear();
    bool tooLong = false;
    char c;
    bool any = false;
    while (in.get(c)) {
      any = true;
      if (c == '\n') break;
      if (line.size() >= kMaxLineBytes) {
        tooLong = true;
        break;
      }
      line.push_back(c);
    }
    if (tooLong) {
      out.push_back(errorLine("bufio.Scanner: token too long", Clock::now()));
      break;
    }
    if (!any) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto l = decode(line);
    if (!l) continue;
    if (level != "all" && l->level != level) continue;
    auto t = ParseTimestamp(l->timestamp);
    if (!t || !(*t > effectiveStart) || !(*t < effectiveEnd)) continue;
    out.push_back(std::move(*l));
  }
  if (in.bad()) out.push_back(errorLine(fmt::format("read {}: {}", file, std::strerror(errno)), Clock::now()));
  return out;
}

}  // namespace orvane::logger
