/*
 * Renders the player's HTML page. The page template is parsed once from the executable's embedded
 * files and kept for the whole process. Each request then fetches the device parameters and the
 * next ad slots, and requires the first ad to be programmatic. It fills the template with that ad,
 * the parameters, media flags and fixed build values. Every failure, a missing module included, is
 * answered with 400.
 */
#include <mutex>

#include "agent/ads/ads.h"
#include "agent/ads/uas_client.h"
#include "agent/api/embedded_files.h"
#include "agent/api/handler/handler.h"
#include "agent/api/page_template.h"
#include "api/handler.h"
#include "common/logger.h"
#include "orvane/build_info.h"

namespace orvane::agentapi::handler {
namespace {

constexpr std::string_view kTag = "BroadsignPlayer";
constexpr std::string_view kTemplateFile = "broadsign.html";
constexpr std::string_view kEnvironment = "production";
constexpr std::string_view kBundleVersion = "1.13.7";

std::mutex templateMu;  // guards loaded; one template for the process, loaded on first use
std::shared_ptr<const PageTemplate> loaded;

Result<std::shared_ptr<const PageTemplate>> getNewTemplate() {
  for (const auto& f : EmbeddedFiles()) {
    if (f.name == kTemplateFile) {
      return PageTemplate::Parse("broadsign", std::string_view(reinterpret_cast<const char*>(f.data), f.size));
    }
  }
  return Fail("template: broadsign: file " + std::string(kTemplateFile) + " not found", Error::Kind::NotFound);
}

// The loaded template; a failed load is tried again on the next request.
Result<std::shared_ptr<const PageTemplate>> UpdateTemplate() {
  // The lock is held through the parse, so concurrent first requests wait for a single parse; a
  // failed parse leaves loaded empty.
  std::lock_guard l(templateMu);
  if (!loaded) {
    auto t = getNewTemplate();
    if (!t) return Fail(t.error());
    loaded = *t;
  }
  return loaded;
}

// Classifies by the prefix of the ad's "mime_type": "video/mp4" gives "video", and the two package
// types give "bundle". An absent, non-text or other type gives "", which leaves every media flag
// false.
std::string mediaTypeOf(const json::Json& ad) {
  const auto it = ad.find("mime_type");
  if (it == ad.end() || !it->is_string()) return "";
  const std::string mime = it->get<std::string>();
  if (mime.starts_with("video")) return "video";
  if (mime.starts_with("image")) return "image";
  if (mime == "application/orvane-bundle" || mime == "application/x-html-package") return "bundle";
  return "";
}

}  // namespace

void BroadsignPlayer(const Context& ctx, api::ResponseWriter& w, api::Request&) {
  auto page = UpdateTemplate();
  if (!page) return api::WriteError(w, page.error().message, 400);
  auto uas = ModuleOf<ads::UASClient>(ctx, kUasClientKey);
  if (!uas) return api::WriteError(w, "Unable to get the UAS client", 400);
  auto params = ads::GetParams(ctx);
  if (!params) {
    logger::Warningf(kTag, "Unable to get device parameters", {{"error", params.error().message}});
    return api::WriteError(w, params.error().message, 400);
  }
  // The request carries no player data here, so an empty Data object is sent.
  auto slots = uas->GetNextSlots(ctx, std::make_shared<merrox::Data>());
  if (!slots) {
    logger::Warningf(kTag, "Failed to get an ad", {{"error", slots.error().message}});
    return api::WriteError(w, slots.error().message, 400);
  }
  if (slots->advertisement.empty()) {
    logger::Warning(kTag, "Ad server returned no ads");
    return api::WriteError(w, "Ad server returned no ads", 400);
  }
  // The first ad is re-read as an unordered Json for the lookups below, while the ordered copy in
  // ad keeps its key order for the page.
  const json::Json first = json::Json::parse(slots->advertisement.front().dump());
  if (!first.is_object() || first.value("type", "") != "programmatic") {
    logger::Warningf(kTag, "Failed to parse ad", {{"ad", first}});
    return api::WriteError(w, "Failed to parse ad", 400);
  }

  json::OrderedJson ad = slots->advertisement.front();
  // A missing asset_url becomes null in original_asset_url and empty text in AssetUrl.
  const json::Json assetUrl = first.contains("asset_url") ? first["asset_url"] : json::Json();
  ad["original_asset_url"] = json::OrderedJson::parse(assetUrl.dump());
  json::OrderedJson config = json::OrderedJson::parse(params->dump());
  // Parameters that are not a JSON object are replaced by an empty object so that
  // requiredCompletion can be added.
  if (!config.is_object()) config = json::OrderedJson::object();
  config["requiredCompletion"] = first.contains("required_view_seconds")
                                     ? json::OrderedJson::parse(first["required_view_seconds"].dump())
                                     : json::OrderedJson();
  const std::string mediaType = mediaTypeOf(first);
  const auto allow = params->find("allow_audio");
  // Audio is allowed only by a boolean true. The "merrox.verification.ias" switch below instead
  // needs the text "true"; a boolean true leaves it off.
  const bool allowAudio = allow != params->end() && allow->is_boolean() && allow->get<bool>();
  const auto ias = params->find("merrox.verification.ias");
  const bool enableIas = ias != params->end() && ias->is_string() && ias->get<std::string>() == "true";
  const auto venue = params->find("venue_id");
  // The venue id is query-escaped; an absent or non-text value leaves it empty.
  const std::string venueId = venue != params->end() && venue->is_string() ? QueryEscape(venue->get<std::string>()) : "";
  const std::string jsUrl = std::string(build::kAdAssetHost) + "/broadsign-agent/" + std::string(kEnvironment) +
                            "/bundle-" + std::string(kBundleVersion) + ".js";

  const TemplateValues values = {
      {"Ad", ad},
      {"Config", config},
      {"video", mediaType == "video"},
      {"bundle", mediaType == "bundle"},
      {"image", mediaType == "image"},
      {"muted", !allowAudio},
      {"AssetUrl", assetUrl.is_string() ? assetUrl.get<std::string>() : std::string()},
      {"JsUrl", jsUrl},
      {"ias", enableIas},
      {"IasEndpoint", std::string(build::kIasEndpoint)},
      {"IasAnId", std::string(build::kIasAnId)},
      {"IasAdvId", std::string(build::kIasAdvId)},
      {"IasCampId", std::string(build::kIasCampId)},
      {"IasPubId", std::string(build::kIasPubId)},
      {"IasChanId", std::string(build::kIasChanId)},
      {"VenueId", venueId},
  };
  // A render failure is also answered as 400, and nothing has been written yet at that point.
  auto html = (*page)->Render(values);
  if (!html) return api::WriteError(w, html.error().message, 400);
  w.Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*html);
}

}  // namespace orvane::agentapi::handler
