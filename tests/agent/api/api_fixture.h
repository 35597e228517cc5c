/*
 * Starts a full agent API server for tests and drives it over HTTP. ApiServer's constructor builds
 * every module inside a temporary folder, hands the chosen ones to NewServer through ServerConfig,
 * runs Start on its own thread and keeps a client aimed at the bound address. Tests then use Call,
 * Get or Post, or reach into the module members (log, events, manager, registrator, updater) to
 * set state or to read what a request left behind. OfferedUpdate serves as the updater, with an
 * offer the test sets, and CapturedLog keeps every logged line for later lookup. RawExchange and
 * StatusOf handle requests that must be written byte by byte.
 */
#pragma once

// A real agent API server on an ephemeral loopback port with real modules
// (cache, registration store, event store and publisher, parameter manager,
// request queue) in a temporary folder, and a libcurl client to call it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/api/server.h"
#include "agent/event/publisher.h"
#include "agent/httpqueue/http_queue.h"
#include "agent/parameter/manager.h"
#include "agent/registration/registrator.h"
#include "agent/status/collector.h"
#include "agent/updater/updater.h"
#include "common/config.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "db/database.h"
#include "orvane/build_info.h"
#include "test_http_server.h"
#include "test_support.h"

namespace orvane::agentapi {

// The update descriptor module's offer, set by the test (the module that
// reads the server's descriptor is not needed to serve it).
class OfferedUpdate final : public updater::Updater {
 public:
  // Returns a copy of the current offer taken under the lock, so a request thread never reads it
  // while Offer replaces it. Gives an empty optional when no offer is set.
  std::optional<check::UpdateResponse> GetUpdateResponse() override {
    std::lock_guard l(mu_);
    return offer_;
  }
  Status Update(std::string_view) override { return {}; }
  status::StatusMap Collect() override { return status::StatusMap::object(); }
  // Replaces the offer that later GetUpdateResponse calls see; passing std::nullopt withdraws it.
  void Offer(std::optional<check::UpdateResponse> offer) {
    std::lock_guard l(mu_);
    offer_ = std::move(offer);
  }

 private:
  std::mutex mu_;  // guards offer_
  std::optional<check::UpdateResponse> offer_;
};

// Log sink that keeps each written line in memory, so tests can check what the agent logged as a
// side effect of a request.
class CapturedLog final : public logger::Sink {
 public:
  // Stores the raw line and always reports success; lines are parsed only when they are read.
  Status Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    return {};
  }
  // Parses every stored line as JSON on each call, holding the lock for the whole parse, so it
  // assumes each stored line is one JSON text.
  std::vector<json::Json> Lines() const {
    std::lock_guard l(mu_);
    std::vector<json::Json> out;
    for (const auto& s : lines_) out.push_back(json::Json::parse(s));
    return out;
  }
  // Lines with this message.
  std::vector<json::Json> With(std::string_view message) const {
    std::vector<json::Json> out;
    // Lines without a "message" field compare as "" and so match only an empty message.
    for (auto& l : Lines()) {
      if (l.value("message", "") == message) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// Which modules the server gets; tests of the "module missing" answers leave some out.
struct Modules {
  // All five default to true, so a default-constructed Modules gives the server the full set.
  bool publisher = true;
  bool parameters = true;
  bool registrator = true;
  bool updater = true;
  bool queue = true;
};

class ApiServer {
 public:
  // adjust runs last on the finished ServerConfig, so it can override anything set here; the CPU
  // profile test shortens its limits this way. Throws std::runtime_error when the config, a store
  // or the server cannot be built.
  explicit ApiServer(Modules modules = {}, std::function<void(ServerConfig&)> adjust = {}) {
    log = std::make_shared<CapturedLog>();
    // Points the logger at the captured sink before any module is built.
    logger::ConfigureSink(log, dir.file("agent.json"));
    // The only setting is the cache folder, which keeps cached fallback content inside this test's
    // temporary folder.
    auto cfg = config::Config::FromText(json::Json{{"cache", {{"dir", dir.file("cache")}}}}.dump());
    if (!cfg) throw std::runtime_error(cfg.error().message);
    collector = status::NewCollector();
    // Events and the HTTP queue get separate database files in the same db folder.
    auto eventsDb = db::New(dir.file("db"), "events.db");
    auto httpDb = db::New(dir.file("db"), "http.db");
    if (!eventsDb || !httpDb) throw std::runtime_error("store");
    events = *eventsDb;
    publisher = event::NewPublisher(events);
    manager = parameter::NewManager(*collector);
    registrator = registration::NewRegistrator(dir.file("storage"), dir.file("storage/registration.json"), *collector);
    queue = httpqueue::NewHttpQueue(*httpDb, http::NewClient());
    updater = std::make_shared<OfferedUpdate>();

    // Port 0 lets the system pick a free port; Address() later reports the one it chose.
    ServerConfig sc;
    sc.address = "localhost:0";
    sc.collector = collector;
    sc.config = *cfg;
    // A module left out stays empty in the config, and that is what makes the server answer with
    // its "module missing" text.
    if (modules.publisher) sc.eventPublisher = publisher;
    if (modules.parameters) sc.parameterManager = manager;
    if (modules.registrator) sc.registrator = registrator;
    if (modules.updater) sc.updater = updater;
    if (modules.queue) sc.queue = queue;
    sc.options.loopFolder = dir.file("loops");
    sc.options.diagnostics.tempFolder = dir.path();
    if (adjust) adjust(sc);
    auto built = NewServer(sc);
    if (!built) throw std::runtime_error(built.error().message);
    server = *built;
    // The port is bound already: requests wait in the backlog until Start accepts.
    serving = std::jthread([this] { served = server->Start(); });
    base = "http://" + server->Address();
    client = http::NewClient();
  }

  // Shutdown makes Start return so the join cannot hang. The members are then destroyed in reverse
  // order, which leaves dir to be removed last.
  ~ApiServer() {
    server->Shutdown();
    if (serving.joinable()) serving.join();
  }

  uint16_t Port() const { return static_cast<uint16_t>(std::stoi(server->Address().substr(server->Address().rfind(':') + 1))); }

  // Builds the full URL from base, which already holds the scheme and host:port. With maxRedirects
  // set to -1 the tests get the 301 itself back. A failed transfer throws with the method and
  // target in the message, while any HTTP status, errors included, comes back as a Response.
  http::Response Call(const std::string& method, const std::string& target, const std::string& body = "",
                      http::Headers headers = {}) {
    http::Request r;
    r.method = method;
    r.url = base + target;
    r.body = body;
    r.headers = std::move(headers);
    r.maxRedirects = -1;
    r.timeout = std::chrono::seconds(30);
    auto res = client->Do(r);
    if (!res) throw std::runtime_error(method + " " + target + ": " + res.error().message);
    return *res;
  }
  http::Response Get(const std::string& target, http::Headers headers = {}) { return Call("GET", target, "", std::move(headers)); }
  http::Response Post(const std::string& target, const std::string& body) {
    return Call("POST", target, body, {{"Content-Type", "application/json"}});
  }

  // Events in the event store.
  std::vector<json::Json> StoredEvents() {
    std::vector<json::Json> out;
    // AnyDocument matches every record, so this returns every event the store holds.
    for (auto& r : events->All(db::AnyDocument()).records) out.push_back(r.Document);
    return out;
  }

  // Installs a configuration with the given fallback loop and UAS parameters.
  void Deploy(const std::function<void(client::Strategy&)>& fill) {
    // Builds a minimal configuration: one screen, one zone and a strategy with id 1. The empty UAS
    // entry is created before fill runs, so the strategy carries it even when fill adds no fields.
    // Update gets the serialized bytes, and a failure throws.
    client::Config c;
    auto* screen = c.add_screens();
    screen->set_name("screen");
    auto* zone = screen->add_zones();
    zone->set_name("zone");
    auto* strategy = zone->mutable_strategy();
    strategy->set_id(1);
    strategy->set_name("s");
    (*strategy->mutable_application_params())[std::string(build::kUasAppName)];
    fill(*strategy);
    auto st = manager->Update(c.SerializeAsString());
    if (!st) throw std::runtime_error(st.error().message);
  }

  // Declared first, so it exists before the constructor body uses it and is destroyed after every
  // member that refers into it.
  testing::TempDir dir;
  // Points APPDATA at the temporary folder for the server's lifetime, so paths resolved from it
  // stay inside this test's folder.
  testing::ScopedEnv appData{"APPDATA", dir.path().c_str()};
  std::shared_ptr<CapturedLog> log;
  std::shared_ptr<status::Collector> collector;
  std::shared_ptr<db::Database> events;
  std::shared_ptr<event::Publisher> publisher;
  std::shared_ptr<parameter::Manager> manager;
  std::shared_ptr<registration::Registrator> registrator;
  std::shared_ptr<httpqueue::HttpQueue> queue;
  std::shared_ptr<OfferedUpdate> updater;
  std::shared_ptr<Server> server;
  Status served;
  std::jthread serving;
  std::string base;
  std::shared_ptr<http::Client> client;
};

// One raw TCP exchange with the server: sends the bytes, reads until the
// server closes or `limit` passes. For requests libcurl would not send.
inline std::string RawExchange(uint16_t port, const std::string& bytes,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Opens a plain blocking socket to 127.0.0.1. A failed connect returns an empty string, which
  // StatusOf reads as 0.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{};
  // Splits limit into seconds and microseconds for SO_RCVTIMEO, so 1500 ms gives 1 s and 500000
  // µs. The timeout bounds each recv, not the whole exchange.
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a send to a closed socket from raising SIGPIPE and ending the test
    // process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (limits)
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    // Reads until the server closes (0), an error occurs, or one recv waits longer than the
    // timeout.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

inline int StatusOf(const std::string& raw) {
  // Reads the three digits after "HTTP/1.x ", so "HTTP/1.1 404 Not Found" gives 404. Anything
  // shorter than 12 bytes, or not starting with an HTTP/1 status line, gives 0.
  if (raw.size() < 12 || !raw.starts_with("HTTP/1.")) return 0;
  return std::stoi(raw.substr(9, 3));
}

}  // namespace orvane::agentapi
