// JSON bodies and query strings that players send to the local API.
#include "agent/api/handler/decode.h"
#include "fuzz_support.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLogger(), true);
  (void)quiet;
  api::Request req;
  // The same bytes serve as the body and as the raw query string, so one input drives both the
  // query parser and the JSON decoder.
  req.raw.body() = std::string(fuzz::AsText(data, size));
  req.rawQuery = req.raw.body();
  (void)req.QueryParams();
  (void)req.Query("id");
  auto body = agentapi::handler::DecodeObject(req, "Event");
  if (!body) return 0;
  // Each key is read as text and as an integer, so every field also meets the type it does not
  // hold.
  for (const char* key : {"id", "name", "severity", "message", "tag", "level", "start", "display_time"}) {
    (void)agentapi::handler::TextField(*body, "Event", key);
    (void)agentapi::handler::IntField(*body, "Event", key);
  }
  if (auto extra = agentapi::handler::ObjectField(*body, "Log", "extra")) (void)extra->dump();
  return 0;
}
