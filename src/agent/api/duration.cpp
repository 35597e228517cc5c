/*
 * Converts between nanosecond durations and their text form. FormatDuration picks the largest unit
 * that fits below a second, and otherwise writes hours, minutes and fractional seconds.
 * ParseDuration sums number-unit pairs into a 128-bit total that is checked against the int64
 * range after every digit and every pair. JsonDuration uses both: it writes the text on output and
 * accepts it quoted or bare on input.
 */
#include "agent/api/duration.h"

#include <limits>

namespace orvane::agentapi {
namespace {

// Integer part and up to `prec` fraction digits (trailing zeros dropped) of v / 10^prec.
std::string withFraction(uint64_t v, int prec) {
  // For prec 3 the scale is 1000. With v 1005, out is "1" and frac is 5; the digits are filled
  // from the right, so leading zeros stay and the result is "1.005". With v 1500 the digits "500"
  // are trimmed to "1.5".
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits(static_cast<size_t>(prec), '0');
    for (int i = prec - 1; i >= 0; --i) {
      digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Unsigned, so that the most negative value has a magnitude too.
  const uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ull) {
    if (u < 1000ull) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ull) {
      out = withFraction(u, 3) + "\u00b5s";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    const uint64_t secs = u / 1'000'000'000ull;
    // Only the seconds within the current minute, plus the sub-second nanoseconds, go into the
    // fraction. For 90.5s, secs is 90, s is "30.5s" and mins is 1, giving "1m30.5s".
    const std::string s = withFraction((secs % 60) * 1'000'000'000ull + u % 1'000'000'000ull, 9) + "s";
    const uint64_t mins = secs / 60;
    if (mins == 0) {
      out = s;
    } else {
      const uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + s;
      // Minutes are written whenever an hour is, so 3600s becomes "1h0m0s".
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail("time: invalid duration \"" + orig + "\"", Error::Kind::Invalid); };
  bool neg = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  // Sum in 128 bits so that overflow is seen rather than wrapped.
  __int128 total = 0;
  // The limit is one higher when negative so that the most negative int64 can be read; negating
  // 2^63 at the end still fits.
  const __int128 limit = static_cast<__int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  while (!text.empty()) {
    __int128 whole = 0;
    size_t i = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      whole = whole * 10 + (text[i] - '0');
      if (whole > limit) return invalid();
      ++i;
      digits = true;
    }
    __int128 frac = 0, fracScale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Fraction digits past the eighteenth are consumed but dropped, which keeps frac and
        // fracScale in range.
        if (fracScale < 1'000'000'000'000'000'000ll) {
          frac = frac * 10 + (text[i] - '0');
          fracScale *= 10;
        }
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    text.remove_prefix(i);
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && (text[u] < '0' || text[u] > '9')) ++u;
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    int64_t scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      scale = 1000;
    } else if (unit == "ms") {
      scale = 1'000'000;
    } else if (unit == "s") {
      scale = 1'000'000'000;
    } else if (unit == "m") {
      scale = 60'000'000'000;
    } else if (unit == "h") {
      scale = 3'600'000'000'000;
    } else {
      return invalid();
    }
    // For "1.5µs", whole 1, frac 5 and fracScale 10 with scale 1000 add 1000 + 5*1000/10 = 1500ns;
    // integer division truncates any smaller remainder.
    total += whole * scale + frac * scale / fracScale;
    if (total > limit) return invalid();
  }
  const __int128 signedTotal = neg ? -total : total;
  return std::chrono::nanoseconds(static_cast<int64_t>(signedTotal));
}

Result<JsonDuration> JsonDuration::FromText(std::string_view text) {
  // Quotes are stripped only when both ends have one, so a lone quote reaches ParseDuration and
  // fails there.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  auto d = ParseDuration(text);
  if (!d) return Fail(d.error());
  return JsonDuration{*d};
}

void to_json(json::OrderedJson& j, const JsonDuration& d) { j = d.ToText(); }
void to_json(json::Json& j, const JsonDuration& d) { j = d.ToText(); }

}  // namespace orvane::agentapi
