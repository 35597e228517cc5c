#include "cmd/agent/wiring.h"

#include "common/concurrency.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/platform/process.h"
#include "orvane/build_info.h"

namespace orvane::cmd {
namespace {

constexpr std::string_view kTag = "Main";

void logStart() {
  json::Json env = json::Json::array();
  for (auto& kv : platform::OwnEnvironment()) env.push_back(std::move(kv));
  // A full environment passes the extra-field bound; the logger then keeps it truncated.
  logger::Infof(kTag, "Agent is starting.",
                {{"hash", build::kCommitHash},
                 {"version", build::kVersion},
                 {"buildTime", build::kBuildTime},
                 {"pivra", build::kServerAddress},
                 {"env", std::move(env)}});
}

}  // namespace

Status RunAgent(const Startup& startup) {
  (void)startup;
  logStart();
  // The modules are not wired in yet: the process stays up as the running
  // agent (it answers nothing yet) until it is killed.
  Context::Background()->Wait();
  return Fail("the agent stopped waiting");
}

}  // namespace orvane::cmd
