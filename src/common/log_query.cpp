/*
 * Reads back the current log file and returns the lines that match a level and a time window.
 * FindAt first clamps the caller's window against now. It then streams the file through a buffer
 * of kMaxLineBytes, splitting on line feeds. Each line must pass decode, which accepts only
 * objects whose known keys hold strings or null. It must also pass ParseTimestamp, which turns the
 * RFC 3339 stamp that FormatTimestamp writes back into a time point. A failure to open or read the
 * file comes back as an errorLine entry in the vector instead of an error return.
 */
#include <cstring>
#include <ctime>
#include <cstdio>

#include <fmt/format.h>

#include "common/logger.h"

namespace orvane::logger {
namespace {

using Clock = std::chrono::system_clock;
constexpr size_t kMaxLineBytes = 65536;

// Builds the "LogQuery" warn line that reports a failure, with the cause in extra.error and the
// given time as its stamp.
LogLine errorLine(const std::string& error, Clock::time_point at) {
  LogLine l;
  l.message = "Error while reading the log file";
  l.level = "warn";
  l.tag = "LogQuery";
  l.timestamp = FormatTimestamp(at);
  l.extra = json::Json{{"error", error}};
  return l;
}

// Lines that do not parse, are not objects, or have a non-string message, level, tag or timestamp
// are skipped silently; a missing or null key leaves that field empty, and a missing or null extra
// keeps the empty object.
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
  // The length test follows the year so that every fixed index up to 19 is in range; 20 is the
  // length of the shortest form, YYYY-MM-DDTHH:MM:SSZ.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se)) {
    return std::nullopt;
  }
  // Only field ranges are checked here; a leap second of 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, and fewer are scaled up: ".5" gives 5,
      // then eight multiplications by 10 make 500000000 ns.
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
    // The offset is subtracted from timegm's result, which reads the fields as UTC: "+02:00" gives
    // offset 7200, moving the instant two hours earlier.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone makes the whole stamp invalid.
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  const time_t secs = timegm(&tm) - offset;
  // Years the clock cannot hold (before 1678 or after 2262) would overflow
  // its nanoseconds; such a line is no valid time.
  constexpr int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (secs > limit || secs < -limit) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                       std::chrono::nanoseconds(nanos)));
}

// Find is FindAt with the wall clock as now.
std::vector<LogLine> Find(std::string_view level, Clock::time_point start, Clock::time_point end) {
  return FindAt(level, start, end, Clock::now());
}

std::vector<LogLine> FindAt(std::string_view level, Clock::time_point start, Clock::time_point end,
                            Clock::time_point now) {
  using namespace std::chrono_literals;
  // Compared against shifted bounds, never by subtracting the caller's times:
  // a time far from now would overflow the difference.
  const auto effectiveEnd = (end < now && end > now - 7 * 24h) ? end : now;
  // Example: an end one hour in the future falls back to now, and a start three hours before that
  // end becomes end minus one hour, so the window never exceeds one hour; a start after the end
  // also becomes end minus one hour.
  const auto effectiveStart = (start <= effectiveEnd && start >= effectiveEnd - 1h) ? start : effectiveEnd - 1h;

  std::vector<LogLine> out;
  // CurrentFile is "" until the logger is configured, so fopen fails and the result is a single
  // error line.
  const std::string file = CurrentFile();
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) {
    out.push_back(errorLine(fmt::format("open {}: {}", file, std::strerror(errno)), now));
    return out;
  }
  auto keep = [&](std::string_view text) {
    // A trailing carriage return is dropped so CRLF lines decode as well.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto l = decode(text);
    if (!l) return;
    if (level != "all" && l->level != level) return;
    auto t = ParseTimestamp(l->timestamp);
    // Both bounds are exclusive: a line stamped exactly at effectiveStart or effectiveEnd is left
    // out, as is one whose stamp does not parse.
    if (!t || !(*t > effectiveStart) || !(*t < effectiveEnd)) return;
    out.push_back(std::move(*l));
  };
  // A line and its line feed must fit into the buffer; a longer one ends the
  // read with an error, like the rest of a file that cannot be read.
  std::string buf(kMaxLineBytes, '\0');
  size_t filled = 0;
  bool eof = false;
  while (true) {
    // Reads only while there is free room; a read of zero bytes without error sets eof, after
    // which the buffered bytes are drained without further reads.
    if (!eof && filled < buf.size()) {
      const size_t n = std::fread(buf.data() + filled, 1, buf.size() - filled, in);
      filled += n;
      if (n == 0) {
        if (std::ferror(in)) {
          out.push_back(errorLine(fmt::format("read {}: {}", file, std::strerror(errno)), Clock::now()));
          break;
        }
        eof = true;
      }
    }
    std::string_view data(buf.data(), filled);
    size_t pos = 0;
    for (size_t nl; (nl = data.find('\n', pos)) != std::string_view::npos; pos = nl + 1) {
      keep(data.substr(pos, nl - pos));
    }
    // Complete lines are shifted out so the unfinished tail starts the buffer and the next read
    // appends to it.
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, filled - pos);
      filled -= pos;
      continue;
    }
    // A full buffer with no line feed means the line needs more than kMaxLineBytes bytes with its
    // line feed, hence the limit of 65535 in the message.
    if (filled == buf.size()) {
      out.push_back(errorLine(fmt::format("read {}: line longer than {} bytes", file, kMaxLineBytes - 1),
                              Clock::now()));
      break;
    }
    if (eof) {
      if (filled > 0) keep(data);  // a last line without line feed
      break;
    }
  }
  // Reached by every path that opened the file, including both error breaks.
  std::fclose(in);
  return out;
}

}  // namespace orvane::logger
