/*
 * Both JSON overloads encode through json::Marshal and share one writer: on success it sets the
 * JSON content type and status 200 and writes the text, and on an encoding failure it answers
 * through WriteError with status 500.
 */
#include "api/handler.h"

namespace orvane::api {
namespace {

void writeEncoded(ResponseWriter& w, const Result<std::string>& encoded) {
  if (!encoded) {
    WriteError(w, encoded.error().message, 500);
    return;
  }
  w.Header().set(boost::beast::http::field::content_type, "application/json");
  w.WriteHeader(200);
  w.Write(*encoded);
}

}  // namespace

void WriteJson(ResponseWriter& w, const json::Json& value) { writeEncoded(w, json::Marshal(value)); }
void WriteJson(ResponseWriter& w, const json::OrderedJson& value) { writeEncoded(w, json::Marshal(value)); }
void WriteEmptyJson(ResponseWriter& w) { WriteJson(w, json::Json::object()); }

}  // namespace orvane::api
