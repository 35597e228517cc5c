#include "cmd/agent/wiring.h"

#include <fmt/format.h>

#include <thread>

#include "agent/api/server.h"
#include "agent/event/publisher.h"
#include "agent/flag/flags.h"
#include "agent/httpqueue/http_queue.h"
#include "agent/orvanenet/net/client.h"
#include "agent/parameter/manager.h"
#include "agent/registration/registrator.h"
#include "agent/stats/monitor.h"
#include "agent/status/collector.h"
#include "agent/updater/updater.h"
#include "check/checker.h"
#include "common/constants.h"
#include "common/fatal.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/platform/process.h"
#include "db/database.h"
#include "event/event.h"
#include "fleet/client.h"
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

// Not documented settings: let whole-program tests shorten the minutes of the
// publish and retry cycles and the server link's time limits. Absent keys keep
// the real values.
template <typename Duration>
void durationMs(const config::Config& cfg, std::string_view key, Duration& out) {
  const std::string ms = cfg.GetString(key, "");
  if (ms.empty()) return;
  try {
    out = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(std::stoll(ms)));
  } catch (...) {
    Fatal(fmt::format("{} is not a number: {}", key, ms));
  }
}

// Background tasks live as long as the process: nothing is shut down in order.
template <typename F>
void runDetached(const char* name, F&& f) {
  std::thread t(std::forward<F>(f));
  pthread_setname_np(t.native_handle(), name);
  t.detach();
}

}  // namespace

Status RunAgent(const Startup& startup) {
  const config::Config& cfg = *startup.config;

  auto collector = status::NewCollector();
  auto registrator = registration::NewRegistratorWithDefaults(cfg, *collector);
  {
    auto fleetClient = fleet::NewClient();
    autoreg::AutoRegister(*registrator, *fleetClient, startup.autoRegister);
  }
  logStart();

  // The flags come first because the API address depends on them: the local
  // API's socket is bound now, so that "/status" answers while the stores
  // open and the rest is built. A port that cannot be bound here fails again
  // when the API server is built, as it always did.
  auto flags = flag::NewFlags(cfg, *collector);
  const std::string address = flags->IsSet(flag::kBindServerToAllInterfaces)
                                  ? constants::AgentAllInterfacesAddress()
                                  : constants::AgentLocalAddress();
  std::shared_ptr<agentapi::Listener> listener;
  if (auto l = agentapi::Listen(address)) listener = *l;

  event::PublisherOptions publisherOptions;
  durationMs(cfg, "publisher.intervalMs", publisherOptions.interval);
  durationMs(cfg, "publisher.retryPauseMs", publisherOptions.retryPause);
  auto publisher = event::NewPublisher(db::NewWithDefaults(cfg, "events.db"), publisherOptions);
  auto eventFunc = event::NewEventFunc(publisher);

  auto parameterManager = parameter::NewManager(*collector);
  auto monitor = stats::NewMonitor(collector);

  // The default is computed even when the key is set, so PROGRAMFILES must exist.
  const std::string watchdogPath = cfg.GetString("watchdog.path", paths::GetWatchdogExecutable());
  const bool disableUpdates = cfg.GetBool("checker.disableUpdates", false);
  check::CheckerConfig checkerConfig;
  checkerConfig.name = "WatchdogChecker";
  checkerConfig.port = constants::kWatchdogPort;
  checkerConfig.path = watchdogPath;
  checkerConfig.eventFn = eventFunc;
  checkerConfig.collector = collector;
  checkerConfig.disableUpdates = disableUpdates;
  checkerConfig.tmpDir = check::TmpDirFromConfig(cfg);
  durationMs(cfg, "checker.intervalMs", checkerConfig.interval);
  auto checker = check::NewChecker(std::move(checkerConfig));

  updater::UpdaterConfig updaterConfig;
  updaterConfig.checker = checker;
  updaterConfig.collector = collector;
  auto updater = updater::NewUpdater(std::move(updaterConfig));
  if (listener) listener->SetUpdater(updater);

  orvanenet::net::ClientOptions linkOptions;
  durationMs(cfg, "link.handshakeTimeoutMs", linkOptions.dial.handshakeTimeout);
  durationMs(cfg, "link.pingIntervalMs", linkOptions.transport.pingInterval);
  durationMs(cfg, "link.pongTimeoutMs", linkOptions.transport.pongTimeout);
  durationMs(cfg, "link.sessionTimeoutMs", linkOptions.processor.sessionTimeout);
  auto client = orvanenet::net::NewClient({
      .Address = std::string(build::kServerAddress),
      .Collector = collector,
      .Flags = flags,
      .Monitor = monitor,
      .ParameterManager = parameterManager,
      .Registrator = registrator,
      .Updater = updater,
  }, linkOptions);
  publisher->Start(client);
  publisher->Submit(std::string(event::kAgentRestarted),
                    fmt::format("version: {}, hash: {}", build::kVersion, build::kCommitHash), "",
                    std::string(event::kInfo));

  if (flags->IsSet(flag::kDisableWatchdog)) {
    logger::Info(kTag, "Disable watchdog flag is set, will not monitor the watchdog.");
  } else {
    runDetached("watchdog-check", [checker] { checker->Start(); });
  }
  runDetached("server-link", [client] { client->Start(); });

  httpqueue::QueueOptions queueOptions;
  durationMs(cfg, "httpqueue.intervalMs", queueOptions.interval);
  auto queue = httpqueue::NewHttpQueue(db::NewWithDefaults(cfg, "http.db"),
                                       http::NewClient({.defaultTimeout = std::chrono::seconds(30)}), queueOptions);
  runDetached("http-queue", [queue] { queue->Start(); });

  agentapi::ServerConfig serverConfig;
  serverConfig.address = address;
  serverConfig.collector = collector;
  serverConfig.eventPublisher = publisher;
  serverConfig.parameterManager = parameterManager;
  serverConfig.queue = queue;
  serverConfig.registrator = registrator;
  serverConfig.updater = updater;
  serverConfig.config = startup.config;
  serverConfig.listener = listener;
  auto server = agentapi::NewServer(std::move(serverConfig));
  Status served = server ? (*server)->Start() : Status(std::unexpected(server.error()));
  const std::string err = served ? std::string("the API server stopped") : served.error().message;
  logger::Errorf(kTag, "Api server failed", {{"error", err}});
  return Fail(err);
}

}  // namespace orvane::cmd
