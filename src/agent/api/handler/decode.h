#pragma once

// Reading the players' JSON bodies: one JSON value, fields checked by type.
// Unknown keys are ignored; absent or null keys keep their zero value.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/server.h"
#include "common/error.h"
#include "common/json.h"

namespace orvane::agentapi::handler {

// The first JSON value of the body ("EOF" for an empty body). `type` names
// the expected record in errors; the value must be an object or null.
Result<json::Json> DecodeObject(const api::Request& req, std::string_view type);

Result<std::string> TextField(const json::Json& body, std::string_view type, std::string_view key);
// A whole number that fits in 64 bits.
Result<int64_t> IntField(const json::Json& body, std::string_view type, std::string_view key);
// An object (null: empty object).
Result<json::Json> ObjectField(const json::Json& body, std::string_view type, std::string_view key);

// 400 "Invalid request body: <error>".
void WriteInvalidBody(api::ResponseWriter& w, const Error& err);

}  // namespace orvane::agentapi::handler
