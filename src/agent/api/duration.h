#pragma once

// Durations written as text: "0s", "800ns", "1.5µs", "250ms", "12.5s",
// "1m30s", "1h0m0s"; a negative one starts with "-".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace orvane::agentapi {

std::string FormatDuration(std::chrono::nanoseconds d);
// Reads a sequence of numbers with units (ns, us, µs, ms, s, m, h), such as
// "1h2m3.5s", or "0". Fails on anything else and on overflow.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A duration in nanoseconds that travels in JSON as its text form.
struct JsonDuration {
  std::chrono::nanoseconds value{0};

  std::string ToText() const { return FormatDuration(value); }
  // The JSON text (quotes included, or without them) back to a duration.
  static Result<JsonDuration> FromText(std::string_view text);
  bool operator==(const JsonDuration&) const = default;
};

void to_json(json::OrderedJson& j, const JsonDuration& d);
void to_json(json::Json& j, const JsonDuration& d);

}  // namespace orvane::agentapi
