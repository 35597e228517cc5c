#pragma once

// The agent's local HTTP API on port 9999: the player's ad, content, status,
// event and log endpoints, the Broadsign page, the embedded player page and
// the diagnostic endpoints under "/debug/", behind a CORS layer and with
// per-target request statistics.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/api/diagnostics.h"
#include "agent/api/duration.h"
#include "agent/event/publisher.h"
#include "agent/httpqueue/http_queue.h"
#include "agent/parameter/manager.h"
#include "agent/registration/registrator.h"
#include "agent/status/collector.h"
#include "agent/updater/updater.h"
#include "api/router.h"
#include "api/server.h"
#include "common/concurrency.h"
#include "common/config.h"
#include "common/error.h"
#include "common/json.h"
#include "merrox/types.h"

namespace orvane::agentapi {

inline constexpr std::string_view kTag = "ApiServer";
inline constexpr std::string_view kLocalServerStatus = "local_server";

// Bounds and knobs of the server; the defaults are the production values.
struct ServerOptions {
  // A request's header block and body; larger ones get 431 / 413 and the
  // connection is closed. Player bodies are small JSON documents.
  uint32_t headerLimit = 16 * 1024;
  uint64_t bodyLimit = 1024 * 1024;
  // A request must arrive whole within this time once its first byte came,
  // so a client that trickles a byte a second cannot hold a connection.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(120);
  // Each 64 KiB chunk of an answer must be taken within this time; a large
  // file takes as long as the client keeps reading.
  std::chrono::nanoseconds writeChunkTimeout = std::chrono::seconds(60);
  size_t maxConnections = 512;
  int ioThreads = 2;
  // Distinct request targets kept in the statistics; requests to further
  // targets are counted together under kOtherTargets.
  size_t maxStatTargets = 1000;
  // Time limit of one ad-server request.
  std::chrono::milliseconds adRequestTimeout{10000};
  // Folder of the UAS loop files; empty: the data folder's "loops".
  std::string loopFolder;
  DiagnosticsOptions diagnostics;
};

inline constexpr std::string_view kOtherTargets = "(other targets)";

// The local API's socket, bound and served early in start-up so that
// "/status" answers while the agent's other modules are still being built:
// it needs none of them (an update descriptor can only arrive once the server
// link is up). Every other request waits until NewServer takes it over.
class Listener {
 public:
  virtual ~Listener() = default;
  // "/status" offers this module's descriptor from now on.
  virtual void SetUpdater(std::shared_ptr<updater::Updater> updater) = 0;
  // The bound address ("localhost:9999"; the real port for port 0).
  virtual std::string Address() const = 0;
};

// Binds the address and serves on a task of its own. Fails when the address
// cannot be resolved or is taken.
Result<std::shared_ptr<Listener>> Listen(const std::string& address, const ServerOptions& options = {});

// What the agent's wiring hands over.
struct ServerConfig {
  // "localhost:9999", or "0.0.0.0:9999" with "--bind-server-to-all-interfaces".
  // Port 0 binds an ephemeral port at construction; the cache URLs then carry it.
  std::string address;
  std::shared_ptr<status::Collector> collector;
  std::shared_ptr<event::Publisher> eventPublisher;
  std::shared_ptr<parameter::Manager> parameterManager;
  std::shared_ptr<httpqueue::HttpQueue> queue;
  std::shared_ptr<registration::Registrator> registrator;
  std::shared_ptr<updater::Updater> updater;
  // The agent's configuration (cache folder, data folder); required.
  std::shared_ptr<config::Config> config;
  ServerOptions options;
  // Bound early by Listen: served on instead of binding `address` anew.
  std::shared_ptr<Listener> listener;
};

// Statistics of one request target.
struct endpointStat {
  int64_t total = 0;
  std::map<int, int64_t> statuses;
  JsonDuration max_latency;
  JsonDuration avg_latency;

  // {"total","statuses","max_latency","avg_latency"}; status codes as key texts.
  json::OrderedJson ToJson() const;
  // Adds one request answered with `status` after `took`.
  void Add(int status, std::chrono::nanoseconds took);
};

class Server {
 public:
  virtual ~Server() = default;
  // Serves until serving fails; returns that error (success after Shutdown).
  virtual Status Start() = 0;
  // The listen address with the bound port ("localhost:9999").
  virtual std::string Address() const = 0;
  // Stops serving and waits for running handlers (tests and tools).
  virtual void Shutdown() = 0;
};

// Builds the cache, the ad-server client, the UAS client and the asset
// cacher, registers their status functions and the server's own
// ("local_server"). `registration` receives the result of that last
// registration. Fails when a module that the agent cannot run without cannot
// be built (the loop folder, the listen address with port 0).
Result<std::shared_ptr<Server>> NewServer(ServerConfig config, Status* registration = nullptr);

// Hands the ad-server client's events to the publisher unchanged.
merrox::EventFunc NewEventFn(std::shared_ptr<event::Publisher> publisher);
// Sends proofs of play and expiry notices through the persistent queue.
merrox::PoPFunc NewPopFn(std::shared_ptr<httpqueue::HttpQueue> queue);

}  // namespace orvane::agentapi
