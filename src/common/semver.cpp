/*
 * Parses version text into a Version, compares two versions by precedence and prints a Version
 * back. Parse cuts off the build part at the first '+', then the pre-release part at the first '-'
 * of what remains, and requires exactly three numeric core parts; Compare goes through the core
 * numbers, then the pre-release identifiers.
 */
#include "common/semver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace orvane::semver {
namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept: "1..2" gives "1", "", "2", so the checks that follow reject them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find('.', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// A numeric part or identifier: digits only, no leading zero, fits 64 bits.
std::optional<std::string> checkNumber(std::string_view s, uint64_t& out) {
  if (!isDigits(s)) return fmt::format("\"{}\" is not a number", s);
  if (s.size() > 1 && s[0] == '0') return fmt::format("\"{}\" has a leading zero", s);
  // from_chars fails with result_out_of_range past 18446744073709551615, which is reported as too
  // large.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return fmt::format("\"{}\" is too large", s);
  return std::nullopt;
}

int compareIdentifiers(const std::string& a, const std::string& b) {
  const bool na = isDigits(a), nb = isDigits(b);
  if (na && nb) {
    // No leading zeros: the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Equal lengths compare digit by digit just as the numbers do; "9" against "10" is already
    // settled by length.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<Version> Parse(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Fail(fmt::format("invalid semantic version \"{}\": {}", text, why), Error::Kind::Invalid);
  };
  Version v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : splitDots(rest.substr(plus + 1))) {
      if (!isIdentifier(id)) return fail(fmt::format("bad build identifier \"{}\"", id));
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  // Looked for only after build metadata is cut off; later hyphens belong to identifiers, so
  // "1.0.0-rc-1" has the single identifier "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : splitDots(rest.substr(dash + 1))) {
      if (!isIdentifier(id)) return fail(fmt::format("bad pre-release identifier \"{}\"", id));
      uint64_t ignored = 0;
      // Only numeric pre-release identifiers are checked for leading zeros; "0a" passes.
      if (isDigits(id)) {
        if (auto why = checkNumber(id, ignored)) return fail("pre-release " + *why);
      }
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto parts = splitDots(rest);
  if (parts.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t k = 0; k < 3; ++k) {
    if (auto why = checkNumber(parts[k], *fields[k])) return fail(*why);
  }
  return v;
}

int Compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // 1.0.0 ranks above 1.0.0-alpha.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  const size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t k = 0; k < n; ++k) {
    if (const int c = compareIdentifiers(a.pre[k], b.pre[k]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list wins, so 1.0.0-alpha < 1.0.0-alpha.1.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// Identifiers are stored as parsed and core numbers cannot have leading zeros, so a parsed version
// prints back as its original text.
std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t k = 0; k < pre.size(); ++k) out += (k == 0 ? "-" : ".") + pre[k];
  for (size_t k = 0; k < build.size(); ++k) out += (k == 0 ? "+" : ".") + build[k];
  return out;
}

}  // namespace orvane::semver
