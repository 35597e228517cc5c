#pragma once

// Route handlers of the agent's local API. Each finds the modules it needs in
// the context under the module keys and answers JSON, a file, or the
// plain-text error reply.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/server.h"
#include "common/concurrency.h"

namespace orvane::updater {
class Updater;
}

namespace orvane::agentapi {

// Module keys of the handlers' context.
inline constexpr std::string_view kEventPublisherKey = "event_publisher";    // std::shared_ptr<event::Publisher>
inline constexpr std::string_view kParameterManagerKey = "parameter_manager";  // std::shared_ptr<parameter::Manager>
inline constexpr std::string_view kMerroxClientKey = "merrox_client";        // std::shared_ptr<merrox::Client>
inline constexpr std::string_view kUpdaterKey = "updater";                   // std::shared_ptr<updater::Updater>
inline constexpr std::string_view kCacheKey = "cache";                       // std::shared_ptr<cache::Cache>
inline constexpr std::string_view kCacheFnKey = "cache-fn";                  // cache::CacheFunc
inline constexpr std::string_view kUasClientKey = "uas_client";              // std::shared_ptr<ads::UASClient>
inline constexpr std::string_view kRegistratorKey = "registrator";           // std::shared_ptr<registration::Registrator>

// A module of the context; nullptr when it is absent or empty.
template <typename T>
std::shared_ptr<T> ModuleOf(const Context& ctx, std::string_view key) {
  const auto* p = ctx.ValueAs<std::shared_ptr<T>>(std::string(key));
  return p == nullptr ? nullptr : *p;
}

}  // namespace orvane::agentapi

namespace orvane::agentapi::handler {

using ContextHandler = std::function<void(const Context&, api::ResponseWriter&, api::Request&)>;

// Content, fallback, status, events and logs.
void Home(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void CachedContent(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void GetConfig(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void GetFallback(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void ConfirmFallback(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void Status(const Context& ctx, api::ResponseWriter& w, api::Request& req);
// The "/status" answer: this process, this build, and the updater's
// descriptor when an updater is given.
void WriteStatus(api::ResponseWriter& w, updater::Updater* updater);
void IsRegistered(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void PublishEvent(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void Logger(const Context& ctx, api::ResponseWriter& w, api::Request& req);

// Ads.
void AdRequest(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void AdStart(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void AdConfirm(const Context& ctx, api::ResponseWriter& w, api::Request& req);
void AdExpire(const Context& ctx, api::ResponseWriter& w, api::Request& req);

// The Broadsign page.
void BroadsignPlayer(const Context& ctx, api::ResponseWriter& w, api::Request& req);

// Fixed values of the answers.
inline constexpr std::string_view kFallbackNotFound =
    "No fallback content specified in the strategy, please make sure you have at least one image in the fallback loop.";
inline constexpr int64_t kFallbackTtlSeconds = 2'592'000;  // 30 days
inline constexpr size_t kMaxEventNameBytes = 64;
inline constexpr size_t kMaxEventMessageBytes = 512;

}  // namespace orvane::agentapi::handler
