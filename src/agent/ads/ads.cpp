/*
 * Turns the UAS parameters held by the parameter manager into an ad request and fetches ads
 * through the Merrox client; both the manager and the client are taken from the Context. GetParams
 * turns the manager's params into a JSON object. GetNewAdRequest fills the caller's Data in place
 * from those params, including display areas. GetAd builds the request, sends it, and removes each
 * ad's proof-of-play and expiration URLs before returning. When logging is enabled at level 1 or
 * lower, it logs the request with a masked API key and the stripped response.
 */
#include "agent/ads/ads.h"

#include <fmt/format.h>

#include <chrono>

#include "common/logger.h"

namespace orvane::ads {
namespace {

constexpr std::string_view kTag = "AdsClient";

// Moves a successful result into out and leaves out untouched on failure, so each parse step below
// either sets one field or stops the build with that step's error.
template <typename T>
Status assign(Result<T> r, T& out) {
  if (!r) return Fail(r.error());
  out = std::move(*r);
  return {};
}

// Joins the items with bare commas and returns an empty string for an absent list, e.g.
// {"video/mp4","image/png"} gives "video/mp4,image/png".
std::string join(const std::optional<std::vector<std::string>>& list) {
  std::string out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    out += (*list)[i];
  }
  return out;
}

// The masking is done on a copy, so the caller's apiKey is left as it was.
json::Json maskedData(const merrox::Data& data) {
  merrox::Data copy = data;
  copy.apiKey = merrox::MaskSecret(copy.apiKey);
  return json::Json::parse(json::MustMarshal(copy.ToJson()));
}

}  // namespace

merrox::Params ParamsToJson(const parameter::Params& params) {
  json::Json out = json::Json::object();
  for (const auto& [k, v] : params) {
    std::visit([&](const auto& x) { out[k] = x; }, v);
  }
  return out;
}

Result<merrox::Params> GetParams(const Context& ctx) {
  const auto* mgr = ctx.ValueAs<std::shared_ptr<parameter::Manager>>(std::string(kParameterManagerKey));
  if (mgr == nullptr || !*mgr) return Fail(std::string(parameter::kErrNoParameterManager));
  auto params = (*mgr)->GetUASParams();
  // An empty parameter set is reported as the server not being ready, not as a valid empty
  // configuration.
  if (params.empty()) return Fail(std::string(parameter::kErrServerNotReady));
  return ParamsToJson(params);
}

Result<std::vector<merrox::DisplayArea>> getDisplayAreas(
    const merrox::Params& params, const std::optional<std::vector<merrox::DisplayArea>>& areas) {
  merrox::DisplayArea p;
  std::optional<std::vector<std::string>> mimeTypes;
  Status s;
  // The first parse that fails returns its error, and the fields after it stay unset.
  if (!(s = assign(merrox::ParseBoolValue(params, "allow_audio", false, false), p.allowAudio))) return Fail(s.error());
  if (!(s = assign(merrox::ParseIntValue(params, "height", 0, 0), p.height))) return Fail(s.error());
  if (!(s = assign(merrox::ParseIntValue(params, "max_duration", 0, 0), p.maxDuration))) return Fail(s.error());
  if (!(s = assign(merrox::ParseIntValue(params, "min_duration", 0, 0), p.minDuration))) return Fail(s.error());
  if (!(s = assign(merrox::ParseIntValue(params, "static_duration", 0, 0), p.staticDuration))) {
    return Fail(s.error());
  }
  if (!(s = assign(merrox::ParseArrayValue(params, "mime_types", std::nullopt, std::nullopt), mimeTypes))) {
    return Fail(s.error());
  }
  if (!(s = assign(merrox::ParseIntValue(params, "width", 0, 0), p.width))) return Fail(s.error());
  p.supportedMedia = mimeTypes;

  // When the caller gives no areas, the result is a single area built only from params, with the
  // id display-0.
  if (!areas || areas->empty()) {
    p.id = "display-0";
    return std::vector<merrox::DisplayArea>{p};
  }
  std::vector<merrox::DisplayArea> out = *areas;
  for (auto& a : out) {
    // Caller areas keep the values they set, and only unset values take the params' values. For
    // example, width 0 with a params width of 1920 becomes 1920, while width 1280 stays. Because a
    // false allowAudio is treated as unset, a caller cannot turn off audio that params allow.
    if (!a.supportedMedia || a.supportedMedia->empty()) a.supportedMedia = p.supportedMedia;
    if (a.width <= 0) a.width = p.width;
    if (a.height <= 0) a.height = p.height;
    if (a.minDuration == 0) a.minDuration = p.minDuration;
    if (a.maxDuration == 0) a.maxDuration = p.maxDuration;
    if (a.staticDuration == 0) a.staticDuration = p.staticDuration;
    if (!a.allowAudio) a.allowAudio = p.allowAudio;
  }
  return out;
}

Result<std::shared_ptr<merrox::Request>> GetNewAdRequest(const merrox::Params& params,
                                                        const std::shared_ptr<merrox::Data>& data) {
  if (!data) return Fail(std::string(merrox::kMissingRequestData));
  // Fields are written into the caller's Data through the shared pointer, so values merged before
  // a failing step stay changed.
  merrox::Data& d = *data;
  Status s;
  if (!(s = assign(merrox::ParseStringValue(params, "api_key", "", d.apiKey), d.apiKey))) return Fail(s.error());
  std::vector<merrox::DisplayArea> areas;
  if (!(s = assign(getDisplayAreas(params, d.displayArea), areas))) return Fail(s.error());
  d.displayArea = std::move(areas);
  d.displayTime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!(s = assign(merrox::ParseIntValue(params, "duration", 0, d.duration), d.duration))) return Fail(s.error());
  if (!(s = assign(merrox::ParseIntValue(params, "interval", 0, d.interval), d.interval))) return Fail(s.error());
  if (!(s = assign(merrox::ParseFloatValue(params, "latitude", 0, d.latitude), d.latitude))) return Fail(s.error());
  if (!(s = assign(merrox::ParseFloatValue(params, "longitude", 0, d.longitude), d.longitude))) {
    return Fail(s.error());
  }
  if (!(s = assign(merrox::ParseStringValue(params, "network_id", "", d.networkId), d.networkId))) {
    return Fail(s.error());
  }
  d.numberOfScreens = 1;
  if (!(s = assign(merrox::ParseFloatValue(params, "required_completion", 1, d.requiredCompletion),
                   d.requiredCompletion))) {
    return Fail(s.error());
  }
  if (!(s = assign(merrox::ParseStringValue(params, "venue_id", "", d.venueId), d.venueId))) return Fail(s.error());
  // Two attributes are appended on every call, so building twice from the same Data lists them
  // twice. MimeTypes uses the first area, which getDisplayAreas always returns.
  if (!d.deviceAttribute) d.deviceAttribute.emplace();
  d.deviceAttribute->push_back({"UserAgent", "MerroxAdClient"});
  d.deviceAttribute->push_back({"MimeTypes", join((*d.displayArea)[0].supportedMedia)});

  merrox::RequestValues v;
  v.data = data;
  // When unset, url and asset_cache_endpoint become empty strings, the log level becomes 2 and
  // logging is off.
  if (!(s = assign(merrox::ParseStringValue(params, "url", "", ""), v.url))) return Fail(s.error());
  if (!(s = assign(merrox::ParseStringValue(params, "asset_cache_endpoint", "", ""), v.assetEndpointUrl))) {
    return Fail(s.error());
  }
  if (!(s = assign(merrox::ParseIntScreenParam(params, "orvane.log_level", 2), v.logLevel))) return Fail(s.error());
  if (!(s = assign(merrox::ParseBoolScreenParam(params, "orvane.log_enabled", false), v.logEnabled))) {
    return Fail(s.error());
  }
  return merrox::NewRequest(std::move(v));
}

// Only the advertisement list is copied. Ads that are not JSON objects pass through unchanged.
merrox::AdResponse hidePopUrl(const merrox::AdResponse& response) {
  merrox::AdResponse out;
  for (const auto& ad : response.advertisement) {
    merrox::Ad copy = ad;
    if (copy.is_object()) {
      copy.erase(std::string(merrox::kProofOfPlayUrl));
      copy.erase(std::string(merrox::kExpirationUrl));
    }
    out.advertisement.push_back(std::move(copy));
  }
  return out;
}

Result<merrox::AdResponse> GetAd(const Context& ctx, const std::shared_ptr<merrox::Data>& data,
                                 const merrox::Params& params) {
  const auto* client = ctx.ValueAs<std::shared_ptr<merrox::Client>>(std::string(kMerroxClientKey));
  // A missing client is answered as a server fault (500), while a request that cannot be built is
  // the caller's fault (400).
  if (client == nullptr || !*client) return Fail(std::string(kNoMerroxClient), Error::Kind::Generic, 500);
  auto req = GetNewAdRequest(params, data);
  if (!req) {
    logger::Warningf(kTag, "Faild to prepare ad request", {{"error", req.error().message}});
    return Fail("Failed to prepare ad request: " + req.error().message, Error::Kind::Invalid, 400);
  }
  // At the default level of 2, nothing is logged even when logging is enabled.
  const bool logIt = (*req)->LogEnabled() && (*req)->LogLevel() <= 1;
  if (logIt) logger::Infof(kTag, "Ad request", {{"req", maskedData(*data)}});
  auto resp = (*client)->GetAd(**req);
  if (!resp) return Fail("Ad server request failed: " + resp.error().message, resp.error().kind, 500);
  auto hidden = hidePopUrl(*resp);
  if (logIt) logger::Infof(kTag, "Ad response", {{"resp", json::Json::parse(json::MustMarshal(hidden.ToJson()))}});
  return hidden;
}

}  // namespace orvane::ads
