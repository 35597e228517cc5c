#pragma once

// The update descriptor sent by the management server: the watchdog's
// executable is installed at once through the watchdog checker, the agent's
// own is kept and offered on /status to the watchdog when it is newer.

#include <memory>
#include <optional>
#include <string_view>

#include "agent/status/collector.h"
#include "check/checker.h"
#include "check/target.h"
#include "common/error.h"

namespace orvane::updater {

class Updater {
 public:
  virtual ~Updater() = default;
  // The announced agent executable when it is newer than this build.
  virtual std::optional<check::UpdateResponse> GetUpdateResponse() = 0;
  // Takes a raw descriptor; blocks while a watchdog update is installed.
  virtual Status Update(std::string_view body) = 0;
  // "data" (the last descriptor) and "updateTime".
  virtual status::StatusMap Collect() = 0;
};

struct UpdaterConfig {
  std::shared_ptr<check::Checker> checker;       // the watchdog checker; may be null
  std::shared_ptr<status::Collector> collector;  // may be null
  std::string version;  // this build's version; empty: the build's own
  std::string arch;     // empty: platform::Arch()
};

// Registers Collect as "updater"; the registration error is returned beside
// the module, for the caller to ignore.
std::shared_ptr<Updater> NewUpdater(UpdaterConfig config, Status* registration = nullptr);

}  // namespace orvane::updater
