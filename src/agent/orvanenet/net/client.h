#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/orvanenet/caller.h"
#include "agent/orvanenet/handler/handlers.h"
#include "agent/orvanenet/net/processor.h"
#include "agent/orvanenet/net/transport.h"

namespace orvane::status {
class Collector;
}
namespace orvane::flag {
class Flags;
}
namespace orvane::stats {
class Monitor;
}
namespace orvane::parameter {
class Manager;
}
namespace orvane::registration {
class Registrator;
}
namespace orvane::updater {
class Updater;
}

namespace orvane::orvanenet::net {

// The modules that remote commands reach, and the server's address.
struct ClientConfig {
  std::string Address;
  std::shared_ptr<status::Collector> Collector;
  std::shared_ptr<flag::Flags> Flags;
  std::shared_ptr<stats::Monitor> Monitor;
  std::shared_ptr<parameter::Manager> ParameterManager;
  std::shared_ptr<registration::Registrator> Registrator;
  std::shared_ptr<updater::Updater> Updater;
};

struct ClientOptions {
  std::chrono::nanoseconds reconnectPause = std::chrono::seconds(5);
  DialOptions dial;
  TransportOptions transport;
  ProcessorOptions processor;
  handler::Options handlers;
};

inline constexpr std::string_view kNotReady = "Server connection is not ready";

// Keeps one connection to the management server for ever, answering its
// remote commands and carrying the agent's own requests.
class Client : public Caller {
 public:
  // Runs the connection loop until Stop.
  virtual void Start() = 0;
  // Ends Start and closes the live connection.
  virtual void Stop() = 0;
};

// Builds the client with its router and the twelve remote commands.
std::shared_ptr<Client> NewClient(ClientConfig config, ClientOptions options = {});

}  // namespace orvane::orvanenet::net
