#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace orvane::json {

using Json = nlohmann::json;           // maps: keys come out sorted
using OrderedJson = nlohmann::ordered_json;  // records: keys keep their declared order

// Encodes a value the way peers of this system expect JSON to look: compact,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
// floats in their shortest round-trip form ("5" for 5.0, "1e+21" from 1e21 on).
// Fails only for NaN and infinities, which JSON cannot hold.
Result<std::string> Marshal(const Json& value);
Result<std::string> Marshal(const OrderedJson& value);

// Same, for values known to hold no NaN or infinity; those encode as null.
std::string MustMarshal(const Json& value);
std::string MustMarshal(const OrderedJson& value);

// Appends a JSON string literal with the escaping above.
void AppendQuoted(std::string& out, std::string_view text);

// Shortest round-trip text of a float: plain decimal below 1e21 and from 1e-6 on,
// exponent form outside that range.
std::string FormatFloat(double value);

// The kind of a value as decode errors name it: "string", "bool", "array",
// "object", "null" or "number".
std::string KindName(const Json& value);

// Parses JSON text; the error carries the parser's message.
Result<Json> Parse(std::string_view text);

}  // namespace orvane::json

namespace orvane {

// An error placed in a JSON value (a log field "error", a status map) shows as its text.
inline void to_json(json::Json& j, const Error& e) { j = e.message; }
inline void to_json(json::OrderedJson& j, const Error& e) { j = e.message; }

}  // namespace orvane
