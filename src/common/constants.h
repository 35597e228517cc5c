/*
 * Fixed ports and names, plus functions that format addresses, a status URL and a configuration
 * key.
 */
#pragma once

#include <string>
#include <string_view>

namespace orvane::constants {

// The address functions below build their text from these two ports.
inline constexpr int kAgentPort = 9999;
inline constexpr int kWatchdogPort = 9998;
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kPlatform = "win32";

// "localhost:9999", "0.0.0.0:9999", "localhost:9998".
std::string AgentLocalAddress();
std::string AgentAllInterfacesAddress();
std::string WatchdogLocalAddress();

// "http://localhost:%d/status" for the given port.
std::string StatusUrl(int port);

// "cache.dir".
std::string CacheDirKey();

}  // namespace orvane::constants
