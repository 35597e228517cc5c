/*
 * HTTP handlers for the players' ad calls. Each decodes and checks its JSON body, fetches the
 * modules it needs from the context, calls the ad client, and answers with an empty JSON object or
 * the slots. Body errors become 400 and missing modules become 500. Proof-of-play and expiry
 * failures take the status their error carries.
 */
#include "agent/api/handler/decode.h"
#include "agent/api/handler/handler.h"
#include "api/handler.h"
#include "agent/ads/uas_client.h"
#include "agent/event/publisher.h"
#include "merrox/client.h"
#include "orvane/build_info.h"

namespace orvane::agentapi::handler {

// Answers a failed proof of play or expiry with the status a PoPError
// carries and 500 for every other error.
void writePopFailure(api::ResponseWriter& w, std::string_view prefix, const Error& err) {
  // Only an Invalid error whose status lies from 400 to 599 passes that status on; every other
  // error, Invalid ones included, becomes 500.
  const bool popError = err.kind == Error::Kind::Invalid && err.httpStatus >= 400 && err.httpStatus < 600;
  const int status = popError ? err.httpStatus : 500;
  api::WriteError(w, std::string(prefix) + err.message, status);
}

void AdRequest(const Context& ctx, api::ResponseWriter& w, api::Request& req) {
  auto uas = ModuleOf<ads::UASClient>(ctx, kUasClientKey);
  if (!uas) return api::WriteError(w, "Unable to get the UAS client", 500);
  auto body = DecodeObject(req, "Data");
  if (!body) return WriteInvalidBody(w, body.error());
  auto data = merrox::DataFromJson(*body);
  if (!data) return WriteInvalidBody(w, data.error());
  auto slots = uas->GetNextSlots(ctx, std::make_shared<merrox::Data>(std::move(*data)));
  if (!slots) {
    // A 400 from the slot request is passed on as a client error; any other status, other 4xx
    // codes included, is answered as 500.
    const int status = slots.error().httpStatus == 400 ? 400 : 500;
    return api::WriteError(w, slots.error().message, status);
  }
  api::WriteJson(w, slots->ToJson());
}

void AdConfirm(const Context& ctx, api::ResponseWriter& w, api::Request& req) {
  static constexpr std::string_view kType = "ConfirmReq";
  auto body = DecodeObject(req, kType);
  if (!body) return WriteInvalidBody(w, body.error());
  auto id = TextField(*body, kType, "id");
  if (!id) return WriteInvalidBody(w, id.error());
  auto displayTime = IntField(*body, kType, "display_time");
  if (!displayTime) return WriteInvalidBody(w, displayTime.error());
  // Modules are fetched only after the body is checked, so a malformed body gets 400 even when a
  // module is missing.
  auto uas = ModuleOf<ads::UASClient>(ctx, kUasClientKey);
  if (!uas) return api::WriteError(w, "Unable to get the UAS client", 500);
  auto publisher = ModuleOf<event::Publisher>(ctx, kEventPublisherKey);
  if (!publisher) return api::WriteError(w, "Unable to get the event publisher", 500);
  auto mediaUrl = uas->Confirm(ctx, *id, *displayTime);
  if (!mediaUrl) return writePopFailure(w, "Ad confirm request failed: ", mediaUrl.error());
  // The rendered event carries the media URL that Confirm returned, not the id the player sent.
  publisher->Submit(std::string(event::kContentRendered), *mediaUrl, std::string(build::kUasAppName),
                    std::string(event::kInfo));
  api::WriteEmptyJson(w);
}

void AdStart(const Context&, api::ResponseWriter& w, api::Request& req) {
  static constexpr std::string_view kType = "StartReq";
  auto body = DecodeObject(req, kType);
  if (!body) return WriteInvalidBody(w, body.error());
  // Only the id's type is checked: an absent or null id reads as empty text and is accepted.
  if (auto id = TextField(*body, kType, "id"); !id) return WriteInvalidBody(w, id.error());
  api::WriteEmptyJson(w);
}

void AdExpire(const Context& ctx, api::ResponseWriter& w, api::Request& req) {
  static constexpr std::string_view kType = "ExpireReq";
  auto body = DecodeObject(req, kType);
  if (!body) return WriteInvalidBody(w, body.error());
  auto id = TextField(*body, kType, "id");
  if (!id) return WriteInvalidBody(w, id.error());
  auto client = ModuleOf<merrox::Client>(ctx, kMerroxClientKey);
  if (!client) return api::WriteError(w, "Unable to get the Merrox client", 500);
  // Expiry uses the Merrox client module, not the UASClient used by the other ad handlers.
  if (auto st = client->Expire(*id); !st) return writePopFailure(w, "Ad expire request failed: ", st.error());
  api::WriteEmptyJson(w);
}

}  // namespace orvane::agentapi::handler
