/*
 * HTTP handlers for cached content, configuration, fallback content, status, registration, events
 * and log lines. Each fetches the modules it needs from the context and answers 500 when one is
 * missing, except GetConfig, which answers an empty object. Bodies are read through the decode
 * helpers and rejected with 400 before any module is used. The fallback handlers use the first
 * image or video spot of the current strategy's fallback loop. Cached content is streamed from the
 * file that a cache entry names.
 */
#include <unistd.h>

#include <fstream>

#include "agent/api/handler/decode.h"
#include "agent/api/handler/handler.h"
#include "agent/cache/cache.h"
#include "agent/event/publisher.h"
#include "agent/parameter/manager.h"
#include "agent/registration/registrator.h"
#include "agent/updater/updater.h"
#include "api/handler.h"
#include "check/target.h"
#include "common/logger.h"
#include "common/paths.h"
#include "orvane/build_info.h"

namespace orvane::agentapi::handler {
namespace {

// The content of the first spot of the fallback loop that is a single image
// or video; nullptr when there is none.
const client::Content* getFirstSpot(const client::Strategy* strategy) {
  // The returned pointer points into the strategy, so callers must keep their shared strategy
  // alive while using it, as the handlers do with their local copy.
  if (strategy == nullptr || !strategy->has_fallback()) return nullptr;
  for (const auto& spot : strategy->fallback().spots()) {
    // Spots holding anything other than direct content are skipped, and so are content types other
    // than image/ and video/.
    if (spot.spot_case() != client::Spot::kContent) continue;
    const auto& type = spot.content().content_type();
    if (type.starts_with("image/") || type.starts_with("video/")) return &spot.content();
  }
  return nullptr;
}

std::optional<cache::Entry> getCacheEntry(cache::Cache& c, const std::string& id, const std::string& contentPath) {
  if (id.empty()) return std::nullopt;
  auto entry = c.GetByEntryId(id);
  // The root entry must exist even when a content path is given; otherwise the request is a miss.
  if (!entry) return std::nullopt;
  // A path inside an entry is looked up as its own entry, under the id joined with that path.
  if (!contentPath.empty()) return c.GetByEntryId(paths::Join(id, contentPath));
  // A bundle requested without a path serves its index.html.
  if (entry->contentType == cache::kBundleContentType) return c.GetByEntryId(id + "/index.html");
  return entry;
}

}  // namespace

void Home(const Context&, api::ResponseWriter& w, api::Request&) { api::WriteEmptyJson(w); }

void CachedContent(const Context& ctx, api::ResponseWriter& w, api::Request& req) {
  auto c = ModuleOf<cache::Cache>(ctx, kCacheKey);
  if (!c) return api::WriteError(w, "Unable to get the cache module", 500);
  const std::string id = req.Var("id");
  auto entry = getCacheEntry(*c, id, req.Var("content_path"));
  if (!entry) {
    logger::Warningf("CachedContent", "Failed to retrieve from cache", {{"entryId", id}});
    return api::WriteError(w, "Not found", 404);
  }
  // Streamed from disk by the server in chunks: never read whole into memory.
  const uint64_t length = entry->contentLength > 0 ? static_cast<uint64_t>(entry->contentLength) : 0;
  auto opened = length > 0 ? w.WriteFile(entry->path, 0, length) : w.WriteFile(entry->path);
  if (!opened) {
    logger::Warningf("CachedContent", "Failed to open cache file to read",
                     {{"entry", json::Json::parse(json::MustMarshal(entry->ToJson()))}, {"error", opened.error().message}});
    return api::WriteError(w, "Server error", 500);
  }
  // The content type comes from the cache entry, not from the file name.
  w.Header().set(boost::beast::http::field::content_type, entry->contentType);
}

void GetConfig(const Context& ctx, api::ResponseWriter& w, api::Request&) {
  auto manager = ModuleOf<parameter::Manager>(ctx, kParameterManagerKey);
  // A missing manager is not treated as an error here: the player gets an empty JSON object.
  if (!manager) return api::WriteEmptyJson(w);
  api::WriteJson(w, parameter::ToJson(manager->GetUASParams()));
}

void GetFallback(const Context& ctx, api::ResponseWriter& w, api::Request&) {
  auto manager = ModuleOf<parameter::Manager>(ctx, kParameterManagerKey);
  if (!manager) return api::WriteError(w, "Failed to get the parameter manager.", 500);
  const auto* cacheFn = ctx.ValueAs<cache::CacheFunc>(std::string(kCacheFnKey));
  // The cache function is a plain context value, not a module; an absent or empty function gives
  // 500.
  if (cacheFn == nullptr || !*cacheFn) return api::WriteError(w, "Failed to load the cache module.", 500);
  auto strategy = manager->GetStrategy();
  const client::Content* content = getFirstSpot(strategy.get());
  if (content == nullptr) return api::WriteError(w, kFallbackNotFound, 404);
  // The fallback's remote URL is cached with the fallback TTL. The answer gives the local URL that
  // results, with the spot's content type and duration.
  auto local = (*cacheFn)(content->url(), std::chrono::seconds(kFallbackTtlSeconds));
  if (!local) {
    logger::Warningf("FallbackHandler", "Failed to cache the fallback content.",
                     {{"url", content->url()}, {"error", local.error().message}});
    return api::WriteError(w, "Failed to cache the fallback content.", 500);
  }
  json::OrderedJson answer;
  answer["contentType"] = content->content_type();
  answer["duration"] = content->duration();
  answer["url"] = *local;
  api::WriteJson(w, answer);
}

void ConfirmFallback(const Context& ctx, api::ResponseWriter& w, api::Request&) {
  auto manager = ModuleOf<parameter::Manager>(ctx, kParameterManagerKey);
  if (!manager) return api::WriteError(w, "Failed to get the parameter manager.", 500);
  auto publisher = ModuleOf<event::Publisher>(ctx, kEventPublisherKey);
  if (!publisher) return api::WriteError(w, "Failed to get the event publisher.", 500);
  auto strategy = manager->GetStrategy();
  const client::Content* content = getFirstSpot(strategy.get());
  if (content == nullptr) return api::WriteError(w, kFallbackNotFound, 404);
  // The event names the fallback's remote URL, not the local cached one.
  publisher->Submit(std::string(event::kContentRendered), content->url(), std::string(build::kUasAppName),
                    std::string(event::kInfo));
  api::WriteEmptyJson(w);
}

void WriteStatus(api::ResponseWriter& w, updater::Updater* updater) {
  check::TargetDetails details;
  details.pid = static_cast<int64_t>(::getpid());
  details.version = std::string(build::kVersion);
  // With no updater the status carries only the pid and version, and the update details keep their
  // defaults.
  if (updater != nullptr) details.update = updater->GetUpdateResponse();
  api::WriteJson(w, details.ToJson());
}

void Status(const Context& ctx, api::ResponseWriter& w, api::Request&) {
  auto updater = ModuleOf<updater::Updater>(ctx, kUpdaterKey);
  if (!updater) return api::WriteError(w, "Unable to get the updater", 500);
  WriteStatus(w, updater.get());
}

void IsRegistered(const Context& ctx, api::ResponseWriter& w, api::Request&) {
  auto registrator = ModuleOf<registration::Registrator>(ctx, kRegistratorKey);
  if (!registrator) return api::WriteError(w, "Unable to get the registrator", 500);
  json::OrderedJson answer;
  answer["isRegistered"] = registrator->IsRegistered();
  api::WriteJson(w, answer);
}

void PublishEvent(const Context& ctx, api::ResponseWriter& w, api::Request& req) {
  static constexpr std::string_view kType = "EventReq";
  auto body = DecodeObject(req, kType);
  if (!body) return WriteInvalidBody(w, body.error());
  auto name = TextField(*body, kType, "name");
  if (!name) return WriteInvalidBody(w, name.error());
  auto severity = TextField(*body, kType, "severity");
  if (!severity) return WriteInvalidBody(w, severity.error());
  auto message = TextField(*body, kType, "message");
  if (!message) return WriteInvalidBody(w, message.error());
  // These checks run only after every field has been read with its type, so a wrongly typed field
  // reports its type error first. An absent name reads as empty and fails here.
  if (name->empty() || name->size() > kMaxEventNameBytes) return api::WriteError(w, "Invalid event name", 400);
  if (message->size() > kMaxEventMessageBytes) return api::WriteError(w, "Invalid event message", 400);
  if (!event::IsKnownSeverity(*severity)) return api::WriteError(w, "Invalid event severity", 400);
  auto publisher = ModuleOf<event::Publisher>(ctx, kEventPublisherKey);
  if (!publisher) return api::WriteError(w, "Unable to get the event publisher", 500);
  // An event the store could not keep is refused, not answered as taken.
  if (auto st = publisher->Submit(*name, *message, std::string(event::kDefaultSource), *severity); !st) {
    return api::WriteError(w, st.error().message, 500);
  }
  api::WriteEmptyJson(w);
}

void Logger(const Context&, api::ResponseWriter& w, api::Request& req) {
  static constexpr std::string_view kType = "LogReq";
  auto body = DecodeObject(req, kType);
  if (!body) return WriteInvalidBody(w, body.error());
  auto tag = TextField(*body, kType, "tag");
  if (!tag) return WriteInvalidBody(w, tag.error());
  auto level = TextField(*body, kType, "level");
  if (!level) return WriteInvalidBody(w, level.error());
  auto message = TextField(*body, kType, "message");
  if (!message) return WriteInvalidBody(w, message.error());
  auto extra = ObjectField(*body, kType, "extra");
  if (!extra) return WriteInvalidBody(w, extra.error());
  // Only the tag is required. The level is passed on as given, and an absent or null extra arrives
  // as an empty object.
  if (tag->empty()) return api::WriteError(w, "Invalid log tag", 400);
  // The logger bounds the extra fields of one line.
  logger::Logf(*level, *tag, *message, *extra);
  api::WriteEmptyJson(w);
}

}  // namespace orvane::agentapi::handler
