#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace orvane::status {

// A module's description of its own state; nullopt when it has none to give.
using StatusMap = json::Json;
using CollectorFunc = std::function<std::optional<StatusMap>()>;

inline constexpr std::string_view kAlreadyRegistered = "module already registered";

// The agent's table of named status functions.
class Collector {
 public:
  virtual ~Collector() = default;
  // Fails with "module already registered" when the name is taken; the first
  // function stays in force.
  virtual Status Register(const std::string& name, CollectorFunc fn) = 0;
  // Calls every function: one entry per name, "N/A" for a function without a map.
  virtual StatusMap Collect() = 0;
};

std::shared_ptr<Collector> NewCollector();

}  // namespace orvane::status
