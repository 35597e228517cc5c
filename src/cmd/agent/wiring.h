#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/autoreg/autoreg.h"
#include "common/config.h"
#include "common/error.h"

namespace orvane::cmd {

// What the entry hands to the wiring: the parsed command line and the loaded
// configuration.
struct Startup {
  std::string configPath;                 // the "config" option
  autoreg::Options autoRegister;          // the five auto-registration options
  std::vector<std::string> args;          // the command line after the program name; the watchdog gets it too
  std::shared_ptr<config::Config> config;  // loaded (Init done)
};

// Builds the agent's modules and serves the local API in the foreground.
// Returns only when serving fails; the entry then ends the process with the error.
Status RunAgent(const Startup& startup);

}  // namespace orvane::cmd
