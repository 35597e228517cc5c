#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace orvane::config {
class Config;
}
namespace orvane::status {
class Collector;
}

// Named switches and values the management server sets per device, kept in
// the flags file (compact JSON {"flags": {...}} with sorted names).
namespace orvane::flag {

inline constexpr std::string_view kBindServerToAllInterfaces = "--bind-server-to-all-interfaces";
inline constexpr std::string_view kDisableWatchdog = "--disable-watchdog";
inline constexpr std::string_view kDisableAlerts = "--disable-alerts";
inline constexpr std::string_view kCheckPlayerSeconds = "--check-player-seconds";
inline constexpr std::string_view kSyslogFacility = "--syslog-facility";

class Flags {
 public:
  virtual ~Flags() = default;

  // (true, true) when present, whatever its text; (false, false) otherwise.
  virtual std::pair<bool, bool> Bool(std::string_view name) = 0;
  // The value as a signed base-10 whole number; (0, false) when absent or not a number.
  virtual std::pair<int64_t, bool> Int(std::string_view name) = 0;
  virtual bool IsSet(std::string_view name) = 0;
  // The value and true when present; "" and false otherwise.
  virtual std::pair<std::string, bool> String(std::string_view name) = 0;
  // Replaces all flags from a {"flags": {...}} body (unknown names and
  // switches whose value is not exactly "true" are dropped) and saves the
  // file. A body that does not decode changes nothing and is returned.
  virtual Status Update(std::string_view body) = 0;
};

// Loads `file` (missing or invalid: no flags, no message) and registers the
// status function "flags".
std::shared_ptr<Flags> NewFlagsAt(const std::string& file, status::Collector& collector);

// File from "flags.file" (default: data folder joined with "flags").
std::shared_ptr<Flags> NewFlags(const config::Config& cfg, status::Collector& collector);

inline constexpr std::string_view kTag = "Flags";
inline constexpr std::string_view kStatusName = "flags";

}  // namespace orvane::flag
