#pragma once

// Writers shared by the handlers of both programs.

#include "api/server.h"
#include "common/json.h"

namespace orvane::api {

// The value as JSON ("Content-Type" "application/json", status 200, no
// trailing line feed), or status 500 with the encoder's error text.
void WriteJson(ResponseWriter& w, const json::Json& value);
void WriteJson(ResponseWriter& w, const json::OrderedJson& value);

// Records (types with a to_json) keep their declared key order.
template <typename T>
void WriteJson(ResponseWriter& w, const T& value) {
  WriteJson(w, json::OrderedJson(value));
}

// An empty JSON object, the success answer of handlers with nothing to say.
void WriteEmptyJson(ResponseWriter& w);

}  // namespace orvane::api
