// Events published per second through the server link to the simulator
// (tools/simulator): a backlog of stored events, sent by the event publisher
// in its batches over a real TLS WebSocket link, each batch deleted from the
// store once the simulator has taken it. Needs node and the simulator's npm
// packages (`npm ci --prefix tools/simulator`).

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/event/publisher.h"
#include "agent/orvanenet/net/client.h"
#include "agent/parameter/manager.h"
#include "agent/stats/monitor.h"
#include "agent/status/collector.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/logger.h"
#include "db/database.h"
#include "event/event.h"
#include "support/bench_util.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Polls until the condition holds or the limit passes.
template <typename F>
bool waitFor(F cond, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "link-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  logger::ConfigureSink(std::make_shared<bench::QuietSink>(), "");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");

  const int wssPort = bench::FreeLoopbackPort(), httpPort = bench::FreeLoopbackPort();
  const std::string state = (dir / "simulator").string();
  const pid_t sim = ::fork();
  if (sim == 0) {
    ::setpgid(0, 0);
    const std::string script = std::string(ORVANE_SOURCE_DIR) + "/tools/simulator/simulator.mjs";
    const std::string w = std::to_string(wssPort), h = std::to_string(httpPort);
    std::freopen("/dev/null", "w", stdout);
    ::execlp("node", "node", script.c_str(), "--wss-port", w.c_str(), "--http-port", h.c_str(), "--state",
             state.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  auto stopSimulator = [&] {
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);
  };
  if (!waitFor([&] { return fs::exists(dir / "simulator" / "ready.json"); }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the simulator did not start (node and tools/simulator's packages installed?)\n");
    stopSimulator();
    return 1;
  }
  ::setenv("SSL_CERT_FILE", (dir / "simulator" / "ca.pem").c_str(), 1);

  // The backlog, stored as Submit stores events, 1000 to a transaction.
  constexpr int kEvents = 20000;
  auto store = db::New((dir / "db").string(), "events.db");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    stopSimulator();
    return 1;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < kEvents;) {
    std::vector<json::Json> docs;
    for (int j = 0; j < 1000 && i < kEvents; ++j, ++i) {
      event::Event e{"content-rendered", "com.orvane.uas", std::string(event::kInfo),
                     "http://cdn.example/media/" + std::to_string(i) + ".mp4", now + i};
      docs.push_back(json::Json(e.ToJson()));
    }
    (void)(*store)->Insert(docs);
  }

  orvanenet::net::ClientConfig cfg;
  cfg.Address = "wss://localhost:" + std::to_string(wssPort) + "/compressed";
  cfg.Collector = status::NewCollector();
  cfg.ParameterManager = parameter::NewManager(*cfg.Collector);
  cfg.Monitor = stats::NewMonitor(cfg.Collector);
  auto client = orvanenet::net::NewClient(cfg);
  std::thread runner([client] { client->Start(); });
  auto http = http::NewClient();
  auto state_ = [&]() -> json::Json {
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(httpPort) + "/control/state";
    req.maxBodyBytes = 256ull << 20;
    auto r = http->Do(req);
    if (!r || r->status != 200) return json::Json::object();
    return json::Json::parse(r->body, nullptr, false);
  };
  int rc = 0;
  if (!waitFor([&] { return state_().value("connected", false); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the client did not connect to the simulator\n");
    rc = 1;
  } else {
    // The first cycle a millisecond after Start, the next one as soon as a
    // batch is done: the backlog goes out as fast as the link takes it.
    event::PublisherOptions po;
    po.interval = std::chrono::milliseconds(1);
    auto publisher = event::NewPublisher(*store, po);
    const auto t0 = Clock::now();
    publisher->Start(client);
    const bool drained = waitFor([&] { return (*store)->Some(db::AnyDocument(), 1).records.empty(); },
                                 std::chrono::seconds(300));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Every event the simulator took is a line of its record file.
    size_t received = 0;
    {
      std::ifstream records(dir / "simulator" / "records" / "events.jsonl");
      for (std::string line; std::getline(records, line);) received += !line.empty();
    }
    if (!drained || received < static_cast<size_t>(kEvents)) {
      std::fprintf(stderr, "only %zu of %d events arrived\n", received, kEvents);
      rc = 1;
    }
    std::printf("events published through the link: %d events in %.3f s, %.0f events/s (batches of %d; %zu received)\n",
                kEvents, s, kEvents / s, po.batchSize, received);
  }
  client->Stop();
  runner.join();
  stopSimulator();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
