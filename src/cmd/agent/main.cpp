// The agent's entry: command line, single instance, configuration, logging,
// then the module wiring.
#include "common/config.h"
#include "common/fatal.h"
#include "common/logger.h"
#include "common/paths.h"

int main(int, char**) {
  using namespace orvane;
  paths::GetBasePath();  // stops the process when APPDATA is missing
  auto cfg = config::Config::NewConfig("");
  if (!cfg) Fatal(cfg.error().message);
  if (auto st = (*cfg)->Init(); !st) Fatal(st.error().message);
  logger::Configure(**cfg, "agent.json", false);
  logger::Info("Main", "Agent is starting.");
  return 0;
}
