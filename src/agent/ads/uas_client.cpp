/*
 * Plays a loop for each display area. uasClient takes the areas for a request and keeps one
 * loopManager per display id, created on first use and capped at maxDisplayAreas. It asks each
 * manager for its next item and records which display served each id, so that Confirm can route
 * back. A loopManager plays a queue of slots from its last good loop. Scheduled slots are handed
 * out and held until confirmed, while programmatic slots are filled with ads until their remaining
 * time runs out. Refills run on a background thread. Each one fetches a new loop, stores a
 * playable answer on disk as a fallback, and appends the slots.
 */
#include "agent/ads/uas_client.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "agent/ads/bounded_map.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/paths.h"

namespace orvane::ads {
namespace {

constexpr std::string_view kManagerTag = "Loop Manager";
constexpr std::string_view kClientTag = "UASClient";

// Unix time in seconds, sent as "display_time" in the loop request.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct loopConfig {
  std::string apiKey;
  bool logEnabled = false;
  // With the default of 2, the loop request is logged only when the level is set to 1 or less.
  int64_t logLevel = 2;
  std::string networkId;
  std::string url;
  std::string venueId;
};

// The four strings default to empty; the first value that fails to parse aborts the whole config.
Result<loopConfig> getLoopConfig(const merrox::Params& params) {
  loopConfig c;
  auto apiKey = merrox::ParseStringValue(params, "api_key", "", "");
  if (!apiKey) return Fail(apiKey.error());
  auto network = merrox::ParseStringValue(params, "network_id", "", "");
  if (!network) return Fail(network.error());
  auto venue = merrox::ParseStringValue(params, "venue_id", "", "");
  if (!venue) return Fail(venue.error());
  auto url = merrox::ParseStringValue(params, "uas_url", "", "");
  if (!url) return Fail(url.error());
  auto enabled = merrox::ParseBoolScreenParam(params, "orvane.log_enabled", false);
  if (!enabled) return Fail(enabled.error());
  auto level = merrox::ParseIntScreenParam(params, "orvane.log_level", 2);
  if (!level) return Fail(level.error());
  c.apiKey = *apiKey;
  c.networkId = *network;
  c.venueId = *venue;
  c.url = *url;
  c.logEnabled = *enabled;
  c.logLevel = *level;
  return c;
}

class loopManager final : public LoopManager, public std::enable_shared_from_this<loopManager> {
 public:
  loopManager(std::string displayId, merrox::CacheFunc cache, std::chrono::nanoseconds assetTTL,
              std::shared_ptr<event::Publisher> publisher, const std::string& loopFolder,
              std::shared_ptr<PopManager> popManager, LoopManagerOptions options)
      : assetTTL_(assetTTL),
        cache_(std::move(cache)),
        displayId_(std::move(displayId)),
        httpClient_(http::NewClient({.defaultTimeout = options.loopTimeout})),
        options_(options),
        inProgressScheduled_(options.maxInProgressScheduled),
        loopResponseCacheFile_(paths::Join(loopFolder, LoopFileName(displayId_))),
        popManager_(std::move(popManager)),
        publisher_(std::move(publisher)) {
    // A read failure or an unplayable cached loop leaves loop_ null, so nothing plays until the
    // first refill succeeds. Parsing from disk caches scheduled media again and gives the slots
    // new ids.
    auto body = files::ReadAll(loopResponseCacheFile_);
    Result<Loop> cached = body ? parseLoop(*body, displayId_, cache_, assetTTL_) : Result<Loop>(Fail(body.error()));
    if (cached) {
      loop_ = std::make_shared<Loop>(std::move(*cached));
    } else {
      logger::Warningf(kManagerTag, "Failed to get cached loop from disk",
                       {{"file", loopResponseCacheFile_}, {"error", cached.error().message}});
    }
  }

  // The refill thread captures this, so it is joined before the members it uses are destroyed.
  ~loopManager() override {
    std::lock_guard l(refillMu_);
    if (refillTask_.joinable()) refillTask_.join();
  }

  // queueLock_ is held through a whole refill, including the HTTP call, so this waits for a fetch
  // that is running.
  json::OrderedJson Collect(const merrox::Params&) override {
    json::OrderedJson out = json::OrderedJson::object();
    out["displayId"] = displayId_;
    {
      std::lock_guard l(queueLock_);
      json::OrderedJson q = json::OrderedJson::array();
      for (const auto& s : queue_) q.push_back(s->ToJson());
      out["queue"] = std::move(q);
      out["loop"] = loop_ ? loop_->ToJson() : json::OrderedJson(nullptr);
    }
    json::OrderedJson inProgress = json::OrderedJson::object();
    {
      std::lock_guard l(inProgressScheduledLock_);
      inProgressScheduled_.ForEach([&](const std::string& id, const Slot& s) { inProgress[id] = s.ToJson(); });
    }
    out["inProgressScheduled"] = std::move(inProgress);
    return out;
  }

  // Scheduled ids are looked up first; any other id, including a scheduled one already evicted,
  // goes to the programmatic path. The entry is removed before the proof is sent, so a second
  // Confirm for the same id, even after a failure, takes the programmatic path.
  Result<std::string> Confirm(const Context& ctx, const std::string& id, int64_t displayTime) override {
    std::optional<Slot> slot;
    {
      std::lock_guard l(inProgressScheduledLock_);
      slot = inProgressScheduled_.Take(id);
    }
    if (slot) {
      if (auto s = popManager_->ConfirmScheduledSlot(*slot, displayTime); !s) {
        logger::Warningf(kManagerTag, "Failed to send scheduled slot proof of play", {{"error", s.error().message}});
        return Fail(s.error());
      }
      return slot->originalAssetUrl;
    }
    return popManager_->ConfirmProgrammaticSlot(ctx, id, displayTime);
  }

  Result<NextItem> GetNext(const Context& ctx, const std::shared_ptr<merrox::Data>& data,
                           const merrox::Params& params) override {
    std::shared_ptr<Slot> slot;
    int64_t remaining = 0;
    {
      std::lock_guard l(queueLock_);
      // remaining is copied under the lock because the slot object is shared with loop_ and may be
      // pushed back by another call.
      if (!queue_.empty()) {
        slot = queue_.front();
        queue_.pop_front();
        remaining = slot->remaining;
      }
    }
    // An empty queue starts a refill and answers NotFound this time; a later call can take the
    // slots that the refill queued.
    if (!slot) {
      startRefill(params);
      return Fail(std::string(kNoContent), Error::Kind::NotFound);
    }
    if (slot->type == kScheduled) {
      {
        std::lock_guard l(inProgressScheduledLock_);
        // A copy of the slot is kept for Confirm. When the map is full, the oldest unconfirmed
        // entry is dropped.
        if (auto dropped = inProgressScheduled_.Put(slot->id, *slot)) {
          logger::Warningf(kManagerTag, "Dropping the oldest unconfirmed slot", {{"slotId", *dropped}});
        }
      }
      // Handing out the loop's last slot starts a refill, so the next loop's slots are appended
      // behind whatever is still queued.
      if (slot->isLastSlot) startRefill(params);
      return NextItem{slot->id, slot->ToJson()};
    }

    // This changes the caller's data in place. With no areas given, one default area is created,
    // and the ad asks for at most the slot's remaining seconds.
    if (!data->displayArea || data->displayArea->empty()) data->displayArea = std::vector<merrox::DisplayArea>(1);
    (*data->displayArea)[0].maxDuration = remaining;
    auto ad = getProgrammaticAd(ctx, data, params);
    // On failure the slot has already been popped and is not put back, so the queue moves on.
    if (!ad) return Fail(ad.error());

    // An ad without a positive numeric length uses up the whole slot, so a
    // slot cannot be filled without end.
    int64_t length = 0;
    if (auto it = ad->find("length_in_seconds"); it != ad->end() && it->is_number()) {
      // Clamping to ±1e12 keeps the conversion within int64 range before the length is subtracted.
      length = static_cast<int64_t>(std::clamp(std::trunc(it->get<double>()), -1e12, 1e12));
    }
    bool empty = false;
    {
      std::lock_guard l(queueLock_);
      // Example: with 30 seconds remaining and a 10-second ad, 20 remain and the slot goes back to
      // the front, so the next call fills it again. A 40-second ad takes remaining below zero, and
      // a missing or non-positive length sets it to 0; either way the slot is dropped.
      slot->remaining = length > 0 ? slot->remaining - length : 0;
      if (slot->remaining > 0) queue_.push_front(slot);
      empty = queue_.empty();
    }
    if (empty) startRefill(params);
    // An ad without a text id yields "", which uasClient still records.
    auto id = merrox::TextOf(*ad, merrox::kAdId).value_or("");
    return NextItem{std::move(id), json::OrderedJson(*ad)};
  }

 private:
  // Only the first advertisement is used; it is stamped with the programmatic type and this
  // display's id so it can be told apart in the answer.
  Result<merrox::Ad> getProgrammaticAd(const Context& ctx, const std::shared_ptr<merrox::Data>& data,
                                       const merrox::Params& params) {
    auto resp = GetAd(ctx, data, params);
    if (!resp) return Fail(fmt::format("Status: {}: {}", resp.error().httpStatus, resp.error().message));
    if (resp->advertisement.empty()) return Fail("Ad server did not return ad.");
    merrox::Ad ad = std::move(resp->advertisement.front());
    if (!ad.is_object()) return Fail("Content not available.");
    ad["type"] = kProgrammatic;
    ad["display_id"] = displayId_;
    return ad;
  }

  // One refill at a time: a trigger while one is pending adds nothing, so
  // close triggers cannot queue the same loop twice.
  void startRefill(const merrox::Params& params) {
    // exchange returns the earlier value, so only the caller that flips it from false starts a
    // task; the task clears the flag once populateQueue returns. The params are captured by value
    // because the thread outlives the call.
    if (refillRunning_.exchange(true)) return;
    std::lock_guard l(refillMu_);
    // The previous task has already cleared the flag by this point, so the join waits at most for
    // its thread to exit.
    if (refillTask_.joinable()) refillTask_.join();
    refillTask_ = std::jthread([this, params] {
      (void)populateQueue(params);
      refillRunning_ = false;
    });
  }

  // When a fetch fails, loop_ keeps the previous loop and its slots are queued again; the slots
  // queued are the same shared objects held by loop_.
  Status populateQueue(const merrox::Params& params) {
    std::lock_guard l(queueLock_);
    auto fresh = getLoop(params);
    if (fresh) {
      loop_ = std::make_shared<Loop>(std::move(*fresh));
    } else {
      logger::Warningf(kManagerTag, "Failed to get loop, playing the last known loop",
                       {{"error", fresh.error().message}});
    }
    if (!loop_) {
      logger::Warning(kManagerTag, "Last loop is empty.");
      return Fail("Failed to populate the queue");
    }
    for (const auto& s : loop_->slots) queue_.push_back(s);
    return {};
  }

  Result<Loop> getLoop(const merrox::Params& params) {
    auto cfg = getLoopConfig(params);
    if (!cfg) {
      logger::Warningf(kManagerTag, "Failed to prepare loop request", {{"error", cfg.error().message}});
      return Fail("Failed to prepare loop request: " + cfg.error().message);
    }
    json::OrderedJson req = json::OrderedJson::object();
    req["api_key"] = cfg->apiKey;
    req["display_time"] = nowSeconds();
    req["network_id"] = cfg->networkId;
    req["venue_id"] = cfg->venueId;
    if (cfg->logEnabled && cfg->logLevel <= 1) {
      // The request is copied through plain JSON so that the logged api_key can be masked without
      // changing the request that is sent; the config is logged masked as well.
      json::Json masked = json::Json::parse(json::MustMarshal(req));
      masked["api_key"] = merrox::MaskSecret(cfg->apiKey);
      logger::Infof(kManagerTag, "Loop request",
                    {{"request", masked},
                     {"config",
                      {{"ApiKey", merrox::MaskSecret(cfg->apiKey)}, {"LogEnabled", cfg->logEnabled},
                       {"LogLevel", cfg->logLevel}, {"NetworkId", cfg->networkId}, {"Url", cfg->url},
                       {"VenueId", cfg->venueId}}}});
    }
    auto body = post(cfg->url, req);
    if (!body) {
      logger::Warningf(kManagerTag, "Ad server request failed",
                       {{"statusCode", body.error().httpStatus}, {"error", body.error().message}});
      return Fail(body.error());
    }
    auto loop = parseLoop(*body, displayId_, cache_, assetTTL_);
    if (!loop) return Fail(loop.error());
    // Only a playable loop replaces the fallback on disk.
    if (auto s = files::WriteAtomic(loopResponseCacheFile_, *body, 0644); !s) {
      logger::Warningf(kManagerTag, "Failed to cache loop response",
                       {{"File", loopResponseCacheFile_}, {"error", s.error().message}});
    }
    return loop;
  }

  // Failures carry an HTTP status: 400 when the body cannot be encoded, 500 with the transport's
  // kind when the call fails, and the server's own status, with its body as the message, for
  // responses of 400 or more. Bodies are capped at 8 MiB.
  Result<std::string> post(const std::string& url, const json::OrderedJson& body) {
    auto encoded = json::Marshal(body);
    if (!encoded) return Fail(encoded.error().message, Error::Kind::Invalid, 400);
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(*encoded);
    req.timeout = options_.loopTimeout;
    req.maxBodyBytes = 8ull * 1024 * 1024;
    auto resp = httpClient_->Do(req);
    if (!resp) return Fail(resp.error().message, resp.error().kind, 500);
    if (resp->status >= 400) return Fail(resp->body, Error::Kind::Http, static_cast<int>(resp->status));
    return std::move(resp->body);
  }

  const std::chrono::nanoseconds assetTTL_;
  const merrox::CacheFunc cache_;
  const std::string displayId_;
  std::shared_ptr<http::Client> httpClient_;
  const LoopManagerOptions options_;

  std::mutex inProgressScheduledLock_;  // guards inProgressScheduled_
  BoundedMap<Slot> inProgressScheduled_;

  std::mutex queueLock_;  // guards queue_, loop_ and the slots' "Remaining"; held through a refill
  std::shared_ptr<Loop> loop_;
  std::deque<std::shared_ptr<Slot>> queue_;

  const std::string loopResponseCacheFile_;
  std::shared_ptr<PopManager> popManager_;
  std::shared_ptr<event::Publisher> publisher_;

  // True from the moment a refill is triggered until its populateQueue returns.
  std::atomic<bool> refillRunning_{false};
  std::mutex refillMu_;  // guards refillTask_
  std::jthread refillTask_;
};

class uasClient final : public UASClient {
 public:
  // inProgressSlot_ reads its capacity from opts_, which is valid because opts_ is declared first.
  uasClient(UASClientOptions o, std::shared_ptr<PopManager> pop)
      : opts_(std::move(o)), popManager_(std::move(pop)), inProgressSlot_(opts_.maxInProgressSlots) {}

  Result<merrox::Params> GetUASParams(const Context& ctx) override { return GetParams(ctx); }

  // Parameter failures map to status 500 and area failures to 400. Each area is served on its own:
  // data is narrowed to that single area, so the manager finds it at index 0. An area that fails
  // is logged and skipped, so the answer may hold fewer ads than areas, or none.
  Result<UASResponse> GetNextSlots(const Context& ctx, const std::shared_ptr<merrox::Data>& data) override {
    auto params = GetUASParams(ctx);
    if (!params) return Fail(params.error().message, params.error().kind, 500);
    auto areas = getDisplayAreas(*params, data->displayArea);
    if (!areas) return Fail(areas.error().message, areas.error().kind, 400);
    data->displayArea = *areas;
    UASResponse out;
    for (const auto& area : *areas) {
      data->displayArea = std::vector<merrox::DisplayArea>{area};
      auto mgr = managerFor(area.id);
      Result<NextItem> next = mgr ? (*mgr)->GetNext(ctx, data, *params) : Result<NextItem>(Fail(mgr.error()));
      if (!next) {
        logger::Warningf(kClientTag, "Failed to get next slot",
                         {{"displayId", area.id}, {"error", next.error().message}});
        continue;
      }
      {
        std::lock_guard l(inProgressLock_);
        // The map links the item id to the display that served it. Put replaces an entry with the
        // same id, and the oldest entry is dropped when the map is full; a later Confirm of a
        // dropped id fails with kAdNotFoundUas.
        inProgressSlot_.Put(next->id, area.id);
      }
      out.advertisement.push_back(std::move(next->value));
    }
    return out;
  }

  Result<std::string> Confirm(const Context& ctx, const std::string& id, int64_t displayTime) override {
    std::optional<std::string> displayId;
    {
      std::lock_guard l(inProgressLock_);
      displayId = inProgressSlot_.Take(id);
    }
    if (!displayId) return Fail(std::string(kAdNotFoundUas), Error::Kind::NotFound);
    // The shared lock is held through the manager's Confirm, including its proof-of-play send,
    // which only blocks the creation of new managers.
    std::shared_lock l(displayArealock_);
    auto it = displayAreaManager_.find(*displayId);
    if (it == displayAreaManager_.end()) {
      return Fail(fmt::format("Display manager not found, slotId: {}, displayId: {}", id, *displayId),
                  Error::Kind::NotFound);
    }
    return it->second->Confirm(ctx, id, displayTime);
  }

  // If the parameters fail, only the in-progress ids are reported. The manager map is copied under
  // the shared lock and then collected without it, so a manager waiting on its refill does not
  // block managerFor.
  json::OrderedJson Collect(const Context& ctx) override {
    json::OrderedJson out = json::OrderedJson::object();
    json::OrderedJson slots = json::OrderedJson::object();
    {
      std::lock_guard l(inProgressLock_);
      inProgressSlot_.ForEach([&](const std::string& id, const std::string& d) { slots[id] = d; });
    }
    out["inProgressSlot"] = std::move(slots);
    auto params = GetUASParams(ctx);
    if (!params) {
      logger::Warningf(kClientTag, "Failed to get params for status", {{"error", params.error().message}});
      return out;
    }
    out["params"] = json::OrderedJson(merrox::MaskApiKey(*params));
    std::map<std::string, std::shared_ptr<LoopManager>> managers;
    {
      std::shared_lock l(displayArealock_);
      managers = displayAreaManager_;
    }
    json::OrderedJson m = json::OrderedJson::object();
    for (const auto& [id, mgr] : managers) m[id] = mgr->Collect(*params);
    out["managers"] = std::move(m);
    return out;
  }

 private:
  // A shared-lock lookup handles the common case. The check is repeated under the unique lock
  // because another caller may have created the manager in between. Example: with maxDisplayAreas
  // at 4 and four ids known, a fifth id fails as Invalid while the four known ids are still
  // served.
  Result<std::shared_ptr<LoopManager>> managerFor(const std::string& displayId) {
    {
      std::shared_lock l(displayArealock_);
      auto it = displayAreaManager_.find(displayId);
      if (it != displayAreaManager_.end()) return it->second;
    }
    std::unique_lock l(displayArealock_);
    auto it = displayAreaManager_.find(displayId);
    if (it != displayAreaManager_.end()) return it->second;
    if (displayAreaManager_.size() >= opts_.maxDisplayAreas) {
      return Fail(fmt::format("Too many display areas (at most {})", opts_.maxDisplayAreas), Error::Kind::Invalid);
    }
    auto mgr = NewLoopManager(displayId, opts_.cache, opts_.assetTTL, opts_.publisher, opts_.loopFolder, popManager_,
                              opts_.manager);
    displayAreaManager_[displayId] = mgr;
    return mgr;
  }

  UASClientOptions opts_;
  std::shared_ptr<PopManager> popManager_;

  std::shared_mutex displayArealock_;  // guards displayAreaManager_
  std::map<std::string, std::shared_ptr<LoopManager>> displayAreaManager_;

  std::mutex inProgressLock_;  // guards inProgressSlot_
  BoundedMap<std::string> inProgressSlot_;
};

}  // namespace

// The ads are written in the order they were collected, one per served area.
json::OrderedJson UASResponse::ToJson() const {
  json::OrderedJson j = json::OrderedJson::object();
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& a : advertisement) list.push_back(a);
  j["advertisement"] = std::move(list);
  return j;
}

std::shared_ptr<LoopManager> NewLoopManager(const std::string& displayId, merrox::CacheFunc cache,
                                            std::chrono::nanoseconds assetTTL,
                                            std::shared_ptr<event::Publisher> publisher,
                                            const std::string& loopFolder, std::shared_ptr<PopManager> popManager,
                                            LoopManagerOptions options) {
  return std::make_shared<loopManager>(displayId, std::move(cache), assetTTL, std::move(publisher), loopFolder,
                                       std::move(popManager), options);
}

Result<std::shared_ptr<UASClient>> NewUASClient(UASClientOptions options) {
  // An empty folder defaults to "loops" under the base path, and the folder is created before any
  // manager tries to read its loop file.
  if (options.loopFolder.empty()) options.loopFolder = paths::Join(paths::GetBasePath(), "loops");
  if (auto s = files::MakeDirs(options.loopFolder); !s) {
    return Fail(fmt::format("Unable to create directory {}. err: {}", options.loopFolder, s.error().message));
  }
  auto pop = NewPopManager(options.httpQueue, options.publisher);
  return std::shared_ptr<UASClient>(std::make_shared<uasClient>(std::move(options), std::move(pop)));
}

}  // namespace orvane::ads
