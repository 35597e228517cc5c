#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/platform/network.h"

namespace orvane::cli {
class FlagSet;
}
namespace orvane::fleet {
class Client;
}
namespace orvane::registration {
class Registrator;
}

// Enrols the device in its owner's fleet at start-up: posts the media owner
// secret and a device name to the fleet API and stores the device id it gets
// with the code "AUTO".
namespace orvane::autoreg {

// The command-line options of auto-registration.
struct Options {
  bool autoRegister = false;
  std::string deviceName;
  std::string mediaOwnerSecret;
  std::string networkName;
  std::string venueId;
};

// Registers the five options ("auto-register", "device-name",
// "media-owner-secret", "network-name", "venue-id") with their help texts;
// both programs accept them.
void RegisterFlags(cli::FlagSet& flags, Options& options);

// How the run reaches the outside; the defaults are the real ones.
struct Env {
  // The machine's network interfaces.
  std::function<Result<std::vector<platform::NetInterface>>()> interfaces = platform::Interfaces;
  // A line (or text) for standard output.
  std::function<void(std::string_view)> print;
  // Ends the process; the default prints the text on standard error and exits with 2.
  std::function<void(std::string_view)> fatal;
};

// Stopped is seen only when env.fatal returns (tests); the real one exits.
enum class Outcome { Skipped, Registered, Stopped };

// Runs once at start-up: skips, registers, or ends the process through
// env.fatal with the failure's text.
Outcome AutoRegister(registration::Registrator& registrator, fleet::Client& client, const Options& options,
                     const Env& env = {});

// The device name: hardware addresses of the interfaces that are up and have
// one, in the system's order, joined by ",".
std::string DeviceName(const std::vector<platform::NetInterface>& interfaces);

inline constexpr std::string_view kTag = "AutoRegistration";
inline constexpr std::string_view kFleetTag = "FleetAutoRegister";
inline constexpr std::string_view kRegisterPath = "/device/auto-register";
inline constexpr std::string_view kAutoCode = "AUTO";

}  // namespace orvane::autoreg
