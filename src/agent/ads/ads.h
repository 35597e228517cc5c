#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/parameter/manager.h"
#include "common/concurrency.h"
#include "common/error.h"
#include "merrox/client.h"
#include "merrox/parameter.h"

// Turning the deployed parameters into ad-server requests, and running one
// programmatic ad request for the player.
namespace orvane::ads {

// Keys of the local API's request context.
inline constexpr std::string_view kParameterManagerKey = "parameter_manager";  // std::shared_ptr<parameter::Manager>
inline constexpr std::string_view kMerroxClientKey = "merrox_client";         // std::shared_ptr<merrox::Client>

inline constexpr std::string_view kNoMerroxClient = "Unable to get the Merrox client";

// The typed parameters as the merrox helpers read them.
merrox::Params ParamsToJson(const parameter::Params& params);

// The UAS application's parameters of the manager found in the context.
// Fails with "Unable to get parameter manager" or "Server not ready".
Result<merrox::Params> GetParams(const Context& ctx);

// The caller's areas completed from the parameters, or one area "display-0".
Result<std::vector<merrox::DisplayArea>> getDisplayAreas(
    const merrox::Params& params, const std::optional<std::vector<merrox::DisplayArea>>& areas);

// Fills `data` in place from the parameters (the caller's values win where
// set) and wraps it in a request.
Result<std::shared_ptr<merrox::Request>> GetNewAdRequest(const merrox::Params& params,
                                                        const std::shared_ptr<merrox::Data>& data);

// One ad request for the player: the answer without proof-of-play and expiry
// URLs. Errors carry the HTTP status in httpStatus (400: the request cannot be
// prepared; 500: no client, or the ad server failed).
Result<merrox::AdResponse> GetAd(const Context& ctx, const std::shared_ptr<merrox::Data>& data,
                                 const merrox::Params& params);

// Copies of the ads without "proof_of_play_url" and "expiration_url".
merrox::AdResponse hidePopUrl(const merrox::AdResponse& response);

}  // namespace orvane::ads
