#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvane::semver {

// A Semantic Versioning 2.0.0 version: MAJOR.MINOR.PATCH with optional
// "-pre.release" and "+build" parts. No leading "v", no leading zeros.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata; no part of precedence

  std::string String() const;
};

// Fails with a text naming the version and what is wrong with it.
Result<Version> Parse(std::string_view text);

// Precedence: -1, 0 or 1. Build metadata is ignored, so "1.0.0+a" and
// "1.0.0+b" compare equal; a pre-release is lower than its release.
int Compare(const Version& a, const Version& b);

// Comparisons by precedence (== too ignores build metadata).
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return Compare(a, b) <=> 0; }
inline bool operator==(const Version& a, const Version& b) { return Compare(a, b) == 0; }

}  // namespace orvane::semver
