#include "agent/api/handler/decode.h"
#include "agent/api/handler/handler.h"
#include "api/handler.h"
#include "merrox/client.h"

namespace orvane::agentapi::handler {

// Answers a failed proof of play or expiry with the status a PoPError
// carries and 500 for every other error.
void writePopFailure(api::ResponseWriter& w, std::string_view prefix, const Error& err) {
  const bool popError = err.kind == Error::Kind::Invalid && err.httpStatus >= 400 && err.httpStatus < 600;
  const int status = popError ? err.httpStatus : 500;
  api::WriteError(w, std::string(prefix) + err.message, status);
}

void AdStart(const Context&, api::ResponseWriter& w, api::Request& req) {
  static constexpr std::string_view kType = "StartReq";
  auto body = DecodeObject(req, kType);
  if (!body) return WriteInvalidBody(w, body.error());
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
  if (auto st = client->Expire(*id); !st) return writePopFailure(w, "Ad expire request failed: ", st.error());
  api::WriteEmptyJson(w);
}

}  // namespace orvane::agentapi::handler
