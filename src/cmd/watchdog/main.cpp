// The watchdog's entry: command line, single instance, configuration,
// logging, the agent's checker in the background and the status API.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "check/checker.h"
#include "check/target.h"
#include "common/cli.h"
#include "common/config.h"
#include "common/constants.h"
#include "common/fatal.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/platform/process.h"
#include "orvane/build_info.h"
#include "watchdog/api/api.h"

int main(int argc, char** argv) {
  using namespace orvane;
  paths::GetBasePath();  // ends the process when APPDATA is not set

  // The agent starts us with its own arguments: every agent option is
  // accepted, only config is used.
  std::string configPath, deviceName, secret, networkName, venueId;
  bool autoRegister = false;
  cli::FlagSet flags(argc > 0 ? argv[0] : "watchdog");
  flags.StringVar(&configPath, "config", "", "Watchdog config file");
  flags.BoolVar(&autoRegister, "auto-register", false, "[Optional] Whether or not to auto-register the agent.");
  flags.StringVar(&deviceName, "device-name", "", "[Required with -auto-register] Device name for auto-registration.");
  flags.StringVar(&secret, "media-owner-secret", "",
                  "[Required with -auto-register] Media owner secret for auto-registration.");
  flags.StringVar(&networkName, "network-name", "", "[Optional] Network name for auto-registration.");
  flags.StringVar(&venueId, "venue-id", "", "[Optional] Venue id for auto-registration.");
  cli::ParseOrExit(flags, argc, argv);

  // Another watchdog answering means this one is not needed.
  if (check::GetStatus(constants::StatusUrl(constants::kWatchdogPort))) return 0;

  auto cfg = config::Config::NewConfig(configPath);
  if (!cfg) Fatal(cfg.error().message);
  if (auto st = (*cfg)->Init(); !st) Fatal(st.error().message);
  logger::Configure(**cfg, "watchdog.json", false);

  logger::Infof("Main", "Starting the watchdog",
                {{"hash", std::string(build::kCommitHash)},
                 {"version", std::string(build::kVersion)},
                 {"buildTime", std::string(build::kBuildTime)},
                 {"env", platform::OwnEnvironment()}});

  const std::string defaultAgent = paths::GetAgentExecutable();  // ends the process when PROGRAMFILES is not set
  check::CheckerConfig checkerCfg;
  checkerCfg.name = "AgentChecker";
  checkerCfg.port = constants::kAgentPort;
  checkerCfg.path = (*cfg)->GetString("agent.path", defaultAgent);
  checkerCfg.disableUpdates = (*cfg)->GetBool("checker.disableUpdates", false);
  checkerCfg.tmpDir = check::TmpDirFromConfig(**cfg);
  // Not documented settings: let whole-program tests shorten the minute and
  // run the stand-in agent on a free port.
  if (const std::string port = (*cfg)->GetString("checker.agentPort", ""); !port.empty()) {
    try {
      checkerCfg.port = std::stoi(port);
    } catch (...) {
      Fatal("checker.agentPort is not a number: " + port);
    }
  }
  if (const std::string ms = (*cfg)->GetString("checker.intervalMs", ""); !ms.empty()) {
    try {
      checkerCfg.interval = std::chrono::milliseconds(std::stoll(ms));
    } catch (...) {
      Fatal("checker.intervalMs is not a number: " + ms);
    }
  }
  auto checker = check::NewChecker(std::move(checkerCfg));
  std::jthread checking([checker] { checker->Start(); });

  const std::string addr = constants::WatchdogLocalAddress();
  logger::Infof("ApiServer", "API server starting", {{"addr", addr}});
  api::ServerOptions options;
  options.address = addr;
  auto server = api::NewServer(options, watchdog::NewRouter()->AsHandler());
  auto st = server->Serve();
  const std::string err = st ? std::string("server closed") : st.error().message;
  logger::Errorf("Main", "Api server failed", {{"error", err}});
  Fatal(err);
}
