#pragma once

// What a program says of itself on /status, and the executables offered to
// its supervisor.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace orvane::check {

// An available executable: keys "url", "version", "hash" in this order.
struct UpdateResponse {
  std::string url;
  std::string version;  // semantic version
  std::string hash;     // SHA-256 of the file, lower-case hexadecimal

  json::OrderedJson ToJson() const;
  bool operator==(const UpdateResponse&) const = default;
};

// A program's /status answer: "pid", "version", "update" (null when none).
struct TargetDetails {
  int64_t pid = 0;
  std::string version;
  std::optional<UpdateResponse> update;

  json::OrderedJson ToJson() const;
  // Unknown keys are ignored, missing ones stay zero; a key of the wrong
  // type is an error.
  static Result<TargetDetails> FromJson(const json::Json& value);
  bool operator==(const TargetDetails&) const = default;
};

inline constexpr std::chrono::milliseconds kStatusTimeout{500};

// One GET of the status URL within 500 ms; any HTTP status counts as an
// answer when its body decodes as TargetDetails.
Result<TargetDetails> GetStatus(const std::string& url);

}  // namespace orvane::check
