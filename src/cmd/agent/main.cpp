// The agent's entry: command line, single instance, configuration, logging,
// then the module wiring.
#include <malloc.h>

#include <string>
#include <vector>

#include "agent/autoreg/autoreg.h"
#include "check/target.h"
#include "cmd/agent/wiring.h"
#include "common/cli.h"
#include "common/config.h"
#include "common/constants.h"
#include "common/fatal.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/platform/process.h"

int main(int argc, char** argv) {
  using namespace orvane;
  // Two heaps are enough for a process that mostly waits: glibc would give
  // many of its threads an arena of their own, each keeping its freed pages.
  mallopt(M_ARENA_MAX, 2);
  platform::ReturnLargeBlocksToSystem();
  paths::GetBasePath();  // ends the process when APPDATA is not set

  cmd::Startup startup;
  cli::FlagSet flags(argc > 0 ? argv[0] : "agent");
  flags.StringVar(&startup.configPath, "config", "", "Agent config file");
  autoreg::RegisterFlags(flags, startup.autoRegister);
  cli::ParseOrExit(flags, argc, argv);
  for (int i = 1; i < argc; ++i) startup.args.emplace_back(argv[i]);

  // Another agent answering its status URL means this one is not needed.
  if (check::GetStatus(constants::StatusUrl(constants::kAgentPort))) return 0;

  auto cfg = config::Config::NewConfig(startup.configPath);
  if (!cfg) Fatal(cfg.error().message);
  if (auto st = (*cfg)->Init(); !st) Fatal(st.error().message);
  startup.config = *cfg;

  logger::Configure(*startup.config, "agent.json", false);

  auto st = cmd::RunAgent(startup);
  Fatal(st ? std::string("the agent stopped") : st.error().message);
}
