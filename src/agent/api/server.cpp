/*
 * Builds the agent's local HTTP API. An optional early listener binds the port and answers GET
 * /status before the routes exist, holding back every other request. NewServer creates the cache,
 * binds an ephemeral port when ":0" is asked for, builds the ad and UAS clients and the asset
 * cacher, and registers their status collectors. Start then builds the router, wrapping it in CORS
 * around per-request statistics, and serves until Shutdown. Every route handler reads its modules
 * from a context fixed when Start registers the routes.
 */
#include "agent/api/server.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <shared_mutex>

#include "agent/ads/asset_cacher.h"
#include "agent/ads/uas_client.h"
#include "agent/api/handler/handler.h"
#include "agent/api/player/handler.h"
#include "agent/cache/cache.h"
#include "common/logger.h"
#include "merrox/client.h"

namespace orvane::agentapi {
namespace {

namespace bhttp = boost::beast::http;

// This list serves two checks: the method asked for in a preflight, after upper-casing, and the
// method of an ordinary request when deciding whether to add Access-Control-Allow-Origin.
constexpr std::string_view kAllowedMethods[] = {"GET", "POST", "OPTIONS", "HEAD", "PUT"};
// "Origin" is always allowed; the rest are the players' own.
constexpr std::string_view kAllowedHeaders[] = {"origin", "content-type", "accept", "content-length",
                                                "accept-encoding", "x-requested-with"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs are trimmed; an all-blank string gives "".
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool methodAllowed(std::string_view method) {
  for (auto m : kAllowedMethods) {
    if (m == method) return true;
  }
  return false;
}

// Names are split on commas, trimmed, lower-cased and checked one by one, and blank names are
// skipped. "Content-Type, X-Foo" fails on "x-foo", and an empty list passes. The condition "start
// <= size" lets the text after the last comma be checked too.
bool headersAllowed(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string name = lower(trim(list.substr(start, comma - start)));
    if (!name.empty()) {
      bool ok = false;
      for (auto h : kAllowedHeaders) ok = ok || h == name;
      if (!ok) return false;
    }
    start = comma + 1;
  }
  return true;
}

// Any origin; preflight requests are answered here and never reach the routes.
api::Handler withCors(api::Handler next) {
  return [next = std::move(next)](api::ResponseWriter& w, api::Request& req) {
    const std::string origin = req.Header("Origin");
    const std::string requested = req.Header("Access-Control-Request-Method");
    if (req.method == "OPTIONS" && !requested.empty()) {
      w.Header().set("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      const std::string method = [&] {
        std::string m = requested;
        for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return m;
      }();
      const std::string headers = req.Header("Access-Control-Request-Headers");
      if (!origin.empty() && methodAllowed(method) && headersAllowed(headers)) {
        w.Header().set("Access-Control-Allow-Origin", "*");
        w.Header().set("Access-Control-Allow-Methods", method);
        if (!headers.empty()) w.Header().set("Access-Control-Allow-Headers", headers);
      }
      w.WriteHeader(204);
      return;
    }
    w.Header().set("Vary", "Origin");
    if (!origin.empty() && methodAllowed(req.method)) w.Header().set("Access-Control-Allow-Origin", "*");
    next(w, req);
  };
}

// The address with the port replaced.
std::string withPort(const std::string& address, uint16_t port) {
  const auto colon = address.rfind(':');
  return (colon == std::string::npos ? address : address.substr(0, colon)) + ":" + std::to_string(port);
}

// True only when the text after the last colon is exactly "0".
bool hasPortZero(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon != std::string::npos && address.substr(colon + 1) == "0";
}

api::ServerOptions coreOptions(const ServerOptions& o, const std::string& address) {
  api::ServerOptions so;
  so.address = address;
  so.ioThreads = o.ioThreads;
  so.headerLimit = o.headerLimit;
  so.bodyLimit = o.bodyLimit;
  so.readTimeout = o.readTimeout;
  so.idleTimeout = o.idleTimeout;
  so.writeChunkTimeout = o.writeChunkTimeout;
  so.maxConnections = o.maxConnections;
  return so;
}

// A listener that serves before the API exists. Until ServeWith installs a handler, serve()
// answers GET /status itself and parks every other request on changed_. Parked requests go on once
// a handler is set or get a 503 once Shutdown runs.
class listener final : public Listener {
 public:
  listener(const std::string& address, const ServerOptions& options) : address_(address) {
    http_ = api::NewServer(coreOptions(options, address),
                           [this](api::ResponseWriter& w, api::Request& req) { serve(w, req); });
  }
  // Shutdown makes Serve return, so the join below cannot wait on a server that is still running.
  ~listener() override {
    Shutdown();
    if (task_.joinable()) task_.join();
  }

  // The real port is written into address_ before the serve thread starts. On failure no thread is
  // started and address_ is left unchanged.
  Status Bind() {
    if (auto st = http_->Listen(); !st) return st;
    if (hasPortZero(address_)) address_ = withPort(address_, http_->Port());
    task_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "api-serve");
      auto st = http_->Serve();
      std::lock_guard l(mu_);
      result_ = std::move(st);
      served_ = true;
      changed_.notify_all();
    });
    return {};
  }

  void SetUpdater(std::shared_ptr<updater::Updater> updater) override {
    std::lock_guard l(mu_);
    updater_ = std::move(updater);
  }

  std::string Address() const override { return address_; }

  std::shared_ptr<api::Server> Http() const { return http_; }

  // Hands every request to the handler from now on; returns when serving ends.
  Status ServeWith(api::Handler handler) {
    std::unique_lock l(mu_);
    handler_ = std::move(handler);
    changed_.notify_all();
    changed_.wait(l, [&] { return served_; });
    return result_;
  }

  // closing_ is set before the HTTP server stops, so requests still parked wake up and get the 503
  // rather than waiting forever.
  void Shutdown() {
    {
      std::lock_guard l(mu_);
      closing_ = true;
      changed_.notify_all();
    }
    http_->Shutdown();
  }

 private:
  // The updater and the handler are copied while the lock is held, and the lock is released before
  // they run. A slow request therefore never blocks the others or SetUpdater.
  void serve(api::ResponseWriter& w, api::Request& req) {
    std::unique_lock l(mu_);
    if (!handler_ && req.method == "GET" && req.path == "/status") {
      auto updater = updater_;
      l.unlock();
      return withCors([&updater](api::ResponseWriter& rw, api::Request&) { handler::WriteStatus(rw, updater.get()); })(w, req);
    }
    changed_.wait(l, [&] { return handler_ || closing_; });
    if (!handler_) return api::WriteError(w, "server closed", 503);
    auto h = handler_;
    l.unlock();
    h(w, req);
  }

  std::string address_;  // fixed once bound
  std::shared_ptr<api::Server> http_;
  std::thread task_;  // runs Serve
  mutable std::mutex mu_;  // guards every member below
  std::condition_variable changed_;
  std::shared_ptr<updater::Updater> updater_;
  api::Handler handler_;
  bool closing_ = false;
  bool served_ = false;
  Status result_;
};

class ServerImpl : public Server {
 public:
  ServerImpl(ServerConfig config, std::shared_ptr<cache::Cache> cacher)
      : config_(std::move(config)), cacher_(std::move(cacher)) {
    // The cast relies on config_.listener having been made by Listen in this file. When it is,
    // this server shares the listener's HTTP server and serves through it.
    if (config_.listener) {
      listener_ = std::static_pointer_cast<listener>(config_.listener);
      http_ = listener_->Http();
      return;
    }
    // Requests arrive only once Serve accepts, after Start has set the router.
    http_ = api::NewServer(coreOptions(config_.options, config_.address),
                           [this](api::ResponseWriter& w, api::Request& req) { handler_(w, req); });
  }

  // NewServer calls this only for a port-zero address, before Start, so that Port() is known
  // early.
  Status Listen() { return http_->Listen(); }
  uint16_t Port() const { return http_->Port(); }
  // Set while the server is built, before Start.
  void SetAddress(std::string address) { config_.address = std::move(address); }
  void SetMerroxClient(std::shared_ptr<merrox::Client> client) { merroxClient_ = std::move(client); }
  void SetUasClient(std::shared_ptr<ads::UASClient> client) { uasClient_ = std::move(client); }
  // Runs the asset cacher on a task of its own for the life of the server.
  void StartAssetCacher(std::shared_ptr<ads::AssetCacher> cacher) {
    assetCacher_ = std::move(cacher);
    assetTask_ = std::jthread([c = assetCacher_] {
      pthread_setname_np(pthread_self(), "AssetCacher");
      c->Start();
    });
  }
  // The destructor body runs before members are destroyed, so the cacher is stopped before the
  // jthread member joins its task.
  ~ServerImpl() override {
    if (assetCacher_) assetCacher_->Stop();
  }

  std::string Address() const override { return config_.address; }

  // CORS wraps everything, so preflights are answered before the statistics middleware ever sees
  // them. Every Set* call has to come before this, because registerRoutes captures the modules as
  // they stand now. The call returns only when serving ends.
  Status Start() override {
    auto router = api::NewRouter(api::RouterOptions{.strictSlash = true});
    if (auto st = registerRoutes(*router); !st) return st;
    api::player::MountPlayer(*router);
    router->Use([this](api::Handler next) { return statsMiddleware(std::move(next)); });
    attachProfiler(*router, config_.options.diagnostics);
    logger::Infof(kTag, "API server starting", {{"addr", config_.address}});
    handler_ = withCors(router->AsHandler());
    if (listener_) return listener_->ServeWith([this](api::ResponseWriter& w, api::Request& req) { handler_(w, req); });
    return http_->Serve();
  }

  // With an early listener both calls reach the same HTTP server. The listener's call also
  // releases parked requests.
  void Shutdown() override {
    if (listener_) listener_->Shutdown();
    http_->Shutdown();
    if (assetCacher_) assetCacher_->Stop();
  }

  // The shared lock lets collection run alongside readers, while statsMiddleware takes it
  // exclusively to update. Each target's entry has the same shape as endpointStat::ToJson.
  status::StatusMap collect() {
    std::shared_lock l(statsLock_);
    status::StatusMap out = status::StatusMap::object();
    for (const auto& [target, stat] : stats_) {
      status::StatusMap s = status::StatusMap::object();
      s["total"] = stat.total;
      s["statuses"] = status::StatusMap::object();
      for (const auto& [code, n] : stat.statuses) s["statuses"][std::to_string(code)] = n;
      s["max_latency"] = stat.max_latency;
      s["avg_latency"] = stat.avg_latency;
      out[target] = std::move(s);
    }
    return out;
  }

 private:
  // Registration stops at the first route the router rejects, and that error becomes Start's
  // result. The two cache routes differ only by the optional content path.
  Status registerRoutes(api::Router& r) {
    struct Route {
      const char* method;
      const char* path;
      handler::ContextHandler handler;
    };
    const Route routes[] = {
        {"GET", "/", handler::Home},
        {"POST", "/ads/confirm", handler::AdConfirm},
        {"POST", "/ads/expire", handler::AdExpire},
        {"POST", "/ads/request", handler::AdRequest},
        {"POST", "/ads/start", handler::AdStart},
        {"GET", "/broadsign", handler::BroadsignPlayer},
        {"GET", "/cache/{id:[0-9a-z-]+}/", handler::CachedContent},
        {"GET", "/cache/{id:[0-9a-z-]+}/{content_path:[0-9a-zA-Z-_./]+}", handler::CachedContent},
        {"GET", "/config", handler::GetConfig},
        {"POST", "/event", handler::PublishEvent},
        {"GET", "/fallback", handler::GetFallback},
        {"POST", "/fallback/confirm", handler::ConfirmFallback},
        {"GET", "/is-registered", handler::IsRegistered},
        {"POST", "/log", handler::Logger},
        {"GET", "/status", handler::Status},
    };
    for (const auto& route : routes) {
      if (auto st = r.HandleFunc(route.method, route.path, handlerWithContext(route.handler)); !st) return st;
    }
    return {};
  }

  // One context per route with every module under its key; requests of the
  // route share it and add nothing to it.
  api::Handler handlerWithContext(handler::ContextHandler h) {
    std::shared_ptr<Context> ctx = Context::Background()
        ->WithValue(std::string(kEventPublisherKey), config_.eventPublisher)
        ->WithValue(std::string(kParameterManagerKey), config_.parameterManager)
        ->WithValue(std::string(kMerroxClientKey), merroxClient_)
        ->WithValue(std::string(kUpdaterKey), config_.updater)
        ->WithValue(std::string(kCacheKey), cacher_)
        ->WithValue(std::string(kCacheFnKey), cache::NewCacheFn(config_.address, cacher_))
        ->WithValue(std::string(kUasClientKey), uasClient_)
        ->WithValue(std::string(kRegistratorKey), config_.registrator);
    return [ctx, h = std::move(h)](api::ResponseWriter& w, api::Request& req) { h(*ctx, w, req); };
  }

  // Latency is measured around the whole inner handler, and counted after it returns. The status
  // recorded is whatever the writer reports at that point.
  api::Handler statsMiddleware(api::Handler next) {
    return [this, next = std::move(next)](api::ResponseWriter& w, api::Request& req) {
      const auto started = std::chrono::steady_clock::now();
      next(w, req);
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
      std::unique_lock l(statsLock_);
      auto it = stats_.find(req.target);
      if (it == stats_.end()) {
        // Targets carry the client's query text: bound how many are kept apart.
        const std::string key =
            stats_.size() < config_.options.maxStatTargets ? req.target : std::string(kOtherTargets);
        it = stats_.try_emplace(key).first;
      }
      it->second.Add(w.StatusCode(), took);
    };
  }

  ServerConfig config_;
  std::shared_ptr<cache::Cache> cacher_;
  std::shared_ptr<merrox::Client> merroxClient_;
  std::shared_ptr<ads::UASClient> uasClient_;
  std::shared_ptr<ads::AssetCacher> assetCacher_;
  std::jthread assetTask_;  // joined after Stop, when the server goes
  std::shared_ptr<listener> listener_;  // the early listener served on, if any
  std::shared_ptr<api::Server> http_;
  api::Handler handler_;  // set by Start before serving begins

  std::shared_mutex statsLock_;  // guards stats_ and every endpointStat in it
  std::map<std::string, endpointStat> stats_;
};

}  // namespace

json::OrderedJson endpointStat::ToJson() const {
  json::OrderedJson j;
  j["total"] = total;
  j["statuses"] = json::OrderedJson::object();
  for (const auto& [code, n] : statuses) j["statuses"][std::to_string(code)] = n;
  j["max_latency"] = max_latency;
  j["avg_latency"] = avg_latency;
  return j;
}

// Running mean in integer nanoseconds: new mean = (took + mean × total) / (total + 1), truncated.
// For example, a mean of 10 over 3 requests plus one of 30 gives (30 + 30) / 4 = 15.
void endpointStat::Add(int status, std::chrono::nanoseconds took) {
  statuses[status] += 1;
  if (took > max_latency.value) max_latency.value = took;
  // 128 bits: the product of a long mean and a large count overflows 64.
  const __int128 sum = static_cast<__int128>(took.count()) + static_cast<__int128>(avg_latency.value.count()) * total;
  avg_latency.value = std::chrono::nanoseconds(static_cast<int64_t>(sum / (total + 1)));
  total += 1;
}

// When Bind fails, the listener is dropped here; its destructor shuts down a server that never
// served.
Result<std::shared_ptr<Listener>> Listen(const std::string& address, const ServerOptions& options) {
  auto l = std::make_shared<listener>(address, options);
  if (auto st = l->Bind(); !st) return Fail(st.error());
  return std::static_pointer_cast<Listener>(l);
}

// With no publisher, events are dropped silently.
merrox::EventFunc NewEventFn(std::shared_ptr<event::Publisher> publisher) {
  return [publisher = std::move(publisher)](const std::string& name, const std::string& message,
                                            const std::string& source, const std::string& severity) {
    if (publisher) publisher->Submit(name, message, source, severity);
  };
}

// Without a queue, every proof-of-play call gets an error outcome and no response.
merrox::PoPFunc NewPopFn(std::shared_ptr<httpqueue::HttpQueue> queue) {
  return [queue = std::move(queue)](const std::string& method, const std::string& url,
                                    const std::optional<merrox::ProofOfPlayRequest>& body) -> merrox::PopOutcome {
    if (!queue) return {std::nullopt, Error("no request queue")};
    std::optional<json::OrderedJson> data;
    if (body) data = body->ToJson();
    auto outcome = queue->Enqueue(method, url, data);
    return {std::move(outcome.response), std::move(outcome.error)};
  };
}

// The order matters here. The port must be bound and the address fixed before any cache function
// is built from config.address, or cache URLs would carry port 0. The server gets a copy of config
// before that rewrite, hence SetAddress.
Result<std::shared_ptr<Server>> NewServer(ServerConfig config, Status* registration) {
  if (!config.config) return Fail("the API server needs the configuration", Error::Kind::Invalid);
  if (!config.collector) config.collector = status::NewCollector();
  auto collector = config.collector;

  auto cacher = cache::NewCacheWithDefaults(*config.config, collector);

  if (config.listener) config.address = config.listener->Address();
  auto server = std::make_shared<ServerImpl>(config, cacher);
  if (!config.listener && hasPortZero(config.address)) {
    // An ephemeral port is bound now, so that local cache URLs carry it.
    if (auto st = server->Listen(); !st) return Fail(st.error());
    config.address = withPort(config.address, server->Port());
    server->SetAddress(config.address);
  }

  merrox::ClientOptions mo;
  mo.requestTimeout = config.options.adRequestTimeout;
  mo.eventFn = agentapi::NewEventFn(config.eventPublisher);
  mo.cacheFn = cache::NewCacheFn(config.address, cacher);
  // 720 hours is 30 days, the same span as the handlers' fallback TTL.
  mo.assetTTL = std::chrono::hours(720);
  mo.popFunc = agentapi::NewPopFn(config.queue);
  auto merroxClient = merrox::NewClient(mo);

  (void)collector->Register("ad_client", [merroxClient]() -> std::optional<status::StatusMap> {
    status::StatusMap out = status::StatusMap::object();
    for (const auto& [id, ad] : merroxClient->GetInProgressAds()) out[id] = ad;
    return out;
  });
  (void)collector->Register("ad_bandwidth_stats", [merroxClient]() -> std::optional<status::StatusMap> {
    status::StatusMap out = status::StatusMap::object();
    // Each statistic is marshalled and parsed again to turn the ordered JSON into the collector's
    // JSON type.
    for (const auto& [url, s] : merroxClient->GetStats()) out[url] = json::Json::parse(json::MustMarshal(s.ToJson()));
    return out;
  });
  server->SetMerroxClient(merroxClient);

  ads::UASClientOptions uo;
  uo.cache = cache::NewCacheFn(config.address, cacher);
  uo.assetTTL = std::chrono::hours(720);
  uo.publisher = config.eventPublisher;
  // A null body means the request goes out with no data; anything else is converted to ordered
  // JSON by dumping and parsing it.
  uo.httpQueue = [queue = config.queue](const std::string& method, const std::string& url,
                                        const json::Json& data) -> merrox::PopOutcome {
    if (!queue) return {std::nullopt, Error("no request queue")};
    std::optional<json::OrderedJson> body;
    if (!data.is_null()) body = json::OrderedJson::parse(data.dump());
    auto outcome = queue->Enqueue(method, url, body);
    return {std::move(outcome.response), std::move(outcome.error)};
  };
  uo.loopFolder = config.options.loopFolder;
  auto uas = ads::NewUASClient(uo);
  if (!uas) return Fail(uas.error());
  server->SetUasClient(*uas);
  // The UAS collector gets a context that holds only the parameter manager.
  auto paramsCtx = Context::Background()->WithValue(std::string(kParameterManagerKey), config.parameterManager);
  (void)collector->Register("uas_client", [uas = *uas, paramsCtx]() -> std::optional<status::StatusMap> {
    return json::Json::parse(uas->Collect(*paramsCtx).dump());
  });

  // The asset cacher reads the deployed parameters; without a manager it has nothing to do.
  if (config.parameterManager) {
    auto assets = ads::NewAssetCacher(merroxClient, config.parameterManager, config.eventPublisher, cacher);
    (void)collector->Register("asset_cacher", [assets]() -> std::optional<status::StatusMap> {
      return json::Json::parse(assets->Collect().dump());
    });
    server->StartAssetCacher(assets);
  }

  // The collector holds the server only weakly, so registering it does not keep the server alive;
  // once the server is gone it reports nothing. The registration's status goes to the caller
  // through the out-parameter, when one is given.
  auto reg = collector->Register(std::string(kLocalServerStatus), [weak = std::weak_ptr<ServerImpl>(server)]()
                                                                      -> std::optional<status::StatusMap> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->collect();
  });
  if (registration != nullptr) *registration = reg;
  return std::static_pointer_cast<Server>(server);
}

}  // namespace orvane::agentapi
