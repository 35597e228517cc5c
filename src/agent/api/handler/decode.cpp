/*
 * Reads a request body as one JSON object and pulls typed fields out of it. Errors are worded like
 * a JSON decoder's: "cannot unmarshal <kind> into field <type>.<key> of type <want>".
 */
#include "agent/api/handler/decode.h"

#include <sstream>

namespace orvane::agentapi::handler {
namespace {

Error wrongType(const json::Json& v, std::string_view type, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + json::KindName(v) + " into field " + std::string(type) + "." + std::string(key) +
                   " of type " + std::string(want),
               Error::Kind::Invalid);
}

}  // namespace

Result<json::Json> DecodeObject(const api::Request& req, std::string_view type) {
  const std::string& body = req.Body();
  // A body made only of spaces, tabs and line breaks counts as empty and fails as "EOF".
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Fail("EOF", Error::Kind::Invalid);
  json::Json value;
  try {
    // One value; whatever follows it is not read, as a streaming decoder would.
    std::istringstream in(body);
    in >> value;
  } catch (const std::exception& e) {
    return Fail(e.what(), Error::Kind::Invalid);
  }
  // A literal null body is accepted and treated as an object with no fields.
  if (value.is_null()) return json::Json::object();
  if (!value.is_object()) {
    return Fail("json: cannot unmarshal " + json::KindName(value) + " into a value of type " + std::string(type),
                Error::Kind::Invalid);
  }
  return value;
}

Result<std::string> TextField(const json::Json& body, std::string_view type, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(wrongType(*it, type, key, "string"));
  return it->get<std::string>();
}

Result<int64_t> IntField(const json::Json& body, std::string_view type, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return int64_t{0};
  if (it->is_number_integer()) {
    // A whole number above INT64_MAX is held as unsigned and refused here, so 9223372036854775808
    // fails while 9223372036854775807 passes.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(wrongType(*it, type, key, "int64"));
    }
    return it->get<int64_t>();
  }
  // Numbers with a fraction or exponent, such as 1.0 or 1e3, are not integers and fail, and so
  // does text such as "5".
  return Fail(wrongType(*it, type, key, "int64"));
}

Result<json::Json> ObjectField(const json::Json& body, std::string_view type, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return json::Json::object();
  if (!it->is_object()) return Fail(wrongType(*it, type, key, "object"));
  // The field is returned by value, as a copy.
  return *it;
}

void WriteInvalidBody(api::ResponseWriter& w, const Error& err) {
  api::WriteError(w, "Invalid request body: " + err.message, 400);
}

}  // namespace orvane::agentapi::handler
