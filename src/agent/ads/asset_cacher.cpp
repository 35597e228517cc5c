/*
 * Prefetches into the content cache the assets that the ad server's asset endpoint lists, once per
 * period. Start first waits until the parameter manager has a config, re-checking every
 * noConfigSleep and returning early if Stop cancels stop_. It then runs one cycle at once and one
 * after each tick, re-reading "asset_cache_interval" after every tick. Stop cancels stop_ and
 * stops whichever ticker Start has registered under mu_. Collect reads the last run time and the
 * current period under that same mutex, and FormatDuration turns the period into text.
 */
#include "agent/ads/asset_cacher.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <optional>

#include "agent/ads/ads.h"
#include "common/concurrency.h"
#include "common/logger.h"

namespace orvane::ads {
namespace {

constexpr std::string_view kTag = "AssetCacher";
// Periods beyond a year are taken for a mistake.
constexpr int64_t kMaxIntervalMs = 365LL * 24 * 3600 * 1000;

// Drops trailing '0' characters and then a dangling '.', so ".500" becomes ".5".
std::string trimZeros(std::string s) {
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Whole and fractional part of v / unit, the fraction without trailing zeros.
std::string fixed(int64_t v, int64_t unit, int digits) {
  std::string out = std::to_string(v / unit);
  // Zero padding to `digits` keeps the fraction's place value before trimming. For example,
  // fixed(1500000000, 1000000000, 9) gives "1" plus ".500000000" trimmed to "1.5", and a remainder
  // of 5000000 gives ".005". With no remainder, no fraction is written.
  if (v % unit != 0) out += trimZeros(fmt::format(".{:0{}}", v % unit, digits));
  return out;
}

// State that Stop and Collect read while Start runs on its own task lives under mu_; the
// collaborators and opts_ are fixed after construction.
class assetCacher final : public AssetCacher {
 public:
  // stop_ is a cancellable child of the background context. Cancelling it ends the no-config wait
  // and makes run skip the assets it has not reached yet.
  assetCacher(std::shared_ptr<merrox::Client> c, std::shared_ptr<parameter::Manager> m,
              std::shared_ptr<event::Publisher> p, std::shared_ptr<cache::Cache> cacher, AssetCacherOptions o)
      : client_(std::move(c)),
        manager_(std::move(m)),
        publisher_(std::move(p)),
        cacher_(std::move(cacher)),
        opts_(o),
        stop_(Context::Background()->WithCancel()) {}

  void Start() override {
    // A true result from WaitFor is treated as cancellation, so a Stop during this wait ends Start
    // before any cycle runs.
    while (!manager_->HasReceivedConfig()) {
      logger::Warning(kTag, fmt::format("Agent hasn't received a config, asset cacher will sleep for {} seconds.",
                                        std::chrono::duration_cast<std::chrono::seconds>(opts_.noConfigSleep).count()));
      if (stop_->WaitFor(opts_.noConfigSleep)) return;
    }
    auto period = readInterval();
    setInterval(period);
    // The ticker lives on Start's stack. It is published through ticker_ only under mu_, and only
    // if Stop has not already run. Either Stop finds the pointer and stops it, or stopped_ is
    // already set and Start returns here. Without the stopped_ check, a Stop that landed before
    // this point could not reach the ticker.
    Ticker ticker(period);
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      ticker_ = &ticker;
    }
    for (;;) {
      // The first cycle runs immediately, before the first tick.
      run();
      if (!ticker.Wait()) break;
      // Re-reading after every tick lets a changed parameter take effect from the next period
      // without a restart; the ticker is reset only when the value differs.
      auto fresh = readInterval();
      if (fresh != interval()) {
        setInterval(fresh);
        ticker.Reset(fresh);
      }
    }
    // ticker_ is cleared under mu_ before the stack Ticker is destroyed, so Stop never calls into
    // a destroyed object.
    std::lock_guard l(mu_);
    ticker_ = nullptr;
  }

  void Stop() override {
    stop_->Cancel();
    std::lock_guard l(mu_);
    stopped_ = true;
    if (ticker_ != nullptr) ticker_->Stop();
  }

  json::OrderedJson Collect() override {
    std::lock_guard l(mu_);
    json::OrderedJson out = json::OrderedJson::object();
    // When no cycle has started yet, the zero time text stands in for the timestamp.
    out["lastRun"] = lastRunTime_ ? logger::FormatTimestamp(*lastRunTime_) : "0001-01-01T00:00:00Z";
    out["interval"] = FormatDuration(cacheInterval_);
    return out;
  }

 private:
  std::chrono::nanoseconds interval() {
    std::lock_guard l(mu_);
    return cacheInterval_;
  }

  void setInterval(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    cacheInterval_ = d;
  }

  // The value is in milliseconds, truncated and then clamped. Examples: 1500.9 gives 1500 ms; 0.5
  // truncates to 0, fails the ms >= 1 test, and yields the default with a warning; 1e15 is clamped
  // to kMaxIntervalMs. A missing key gives the default without a warning, while a string or a
  // negative number gives it with one.
  std::chrono::nanoseconds readInterval() {
    auto params = ParamsToJson(manager_->GetAdServingParams());
    auto it = params.find("asset_cache_interval");
    if (it == params.end()) return opts_.defaultInterval;
    if (it->is_number()) {
      const double ms = std::trunc(it->get<double>());
      if (ms >= 1) {
        return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, static_cast<double>(kMaxIntervalMs))));
      }
    }
    logger::Warningf(kTag, "Unusable asset cache interval, using the default", {{"value", *it}});
    return opts_.defaultInterval;
  }

  void run() {
    logger::Info(kTag, "Cache cycle is starting");
    {
      std::lock_guard l(mu_);
      // The time is recorded when the cycle starts, so it also counts cycles that end early below.
      lastRunTime_ = std::chrono::system_clock::now();
    }
    auto params = ParamsToJson(manager_->GetUASParams());
    if (params.empty()) {
      logger::Warning(kTag, "Asset cache call failed, no device params");
      return;
    }
    // A fresh, empty Data lets GetNewAdRequest fill every field from the parameters.
    auto req = GetNewAdRequest(params, std::make_shared<merrox::Data>());
    if (!req) {
      logger::Warningf(kTag, "Failed to prepare asset cache request", {{"error", req.error().message}});
      return;
    }
    auto assets = client_->GetAssets(**req);
    if (!assets) {
      logger::Warningf(kTag, "Asset cache call failed", {{"error", assets.error().message}});
      return;
    }
    for (const auto& asset : assets->asset) {
      // Cancellation is checked between assets, so Stop does not wait for the whole list; a
      // cacher_->Get that is already running still finishes.
      if (stop_->Done()) return;
      auto url = merrox::TextOf(asset, merrox::kAssetUrl);
      if (!url) {
        logger::Warningf(kTag, "Skipping asset without a text asset_url", {{"asset", asset}});
        continue;
      }
      // Each URL is cached with opts_.assetTTLSeconds. A failure is reported, as an event when a
      // publisher exists and always as a log, and the cycle moves on to the next asset.
      auto entry = cacher_->Get(*url, opts_.assetTTLSeconds);
      if (!entry) {
        if (publisher_) {
          publisher_->Submit(std::string(event::kAssetCacheFailed), fmt::format("{} - {}", *url, entry.error().message),
                             "", std::string(event::kWarning));
        }
        logger::Warningf(kTag, "Failed to cache asset", {{"url", *url}, {"error", entry.error().message}});
      }
    }
  }

  std::shared_ptr<merrox::Client> client_;
  std::shared_ptr<parameter::Manager> manager_;
  std::shared_ptr<event::Publisher> publisher_;
  std::shared_ptr<cache::Cache> cacher_;
  const AssetCacherOptions opts_;
  std::shared_ptr<Context> stop_;

  std::mutex mu_;  // guards lastRunTime_, cacheInterval_, ticker_ and stopped_
  std::optional<std::chrono::system_clock::time_point> lastRunTime_;
  std::chrono::nanoseconds cacheInterval_{0};
  Ticker* ticker_ = nullptr;
  bool stopped_ = false;
};

}  // namespace

// Below one second, the result is a single unit. From one second up, it is hours, minutes and
// seconds, and minutes are written whenever hours are. For example, 90e9 ns gives "1m30s", 3600e9
// ns gives "1h0m0s", and 500e6 ns falls in the milliseconds branch and gives "500". A negative
// duration gets a "-" in front of the magnitude.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + fixed(ns, 1000, 3) + "µs";
  if (ns < 1000000000) return sign + fixed(ns, 1000000, 6) + "ms";
  const int64_t hours = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  const int64_t minutes = ns / 60000000000LL;
  ns %= 60000000000LL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + fixed(ns, 1000000000, 9) + "s";
}

// The publisher may be null; run checks it before submitting an event.
std::shared_ptr<AssetCacher> NewAssetCacher(std::shared_ptr<merrox::Client> client,
                                            std::shared_ptr<parameter::Manager> manager,
                                            std::shared_ptr<event::Publisher> publisher,
                                            std::shared_ptr<cache::Cache> cacher, AssetCacherOptions options) {
  return std::make_shared<assetCacher>(std::move(client), std::move(manager), std::move(publisher), std::move(cacher),
                                       options);
}

}  // namespace orvane::ads
