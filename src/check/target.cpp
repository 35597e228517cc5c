/*
 * Converts the status record to and from JSON and fetches it from a peer: GetStatus does one
 * loopback GET and decodes the body with FromJson, whose field readers accept absent or null keys
 * and reject wrong types.
 */
#include "check/target.h"

#include "common/loopback_http.h"

namespace orvane::check {
namespace {

Status readString(const json::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // An absent or null key leaves out as it was.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string", Error::Kind::Invalid);
  out = it->get<std::string>();
  return {};
}

}  // namespace

// Ordered JSON keeps keys in the order they are set.
json::OrderedJson UpdateResponse::ToJson() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["url"] = url;
  j["version"] = version;
  j["hash"] = hash;
  return j;
}

json::OrderedJson TargetDetails::ToJson() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["pid"] = pid;
  j["version"] = version;
  j["update"] = update ? update->ToJson() : json::OrderedJson(nullptr);
  return j;
}

Result<TargetDetails> TargetDetails::FromJson(const json::Json& value) {
  // A JSON null decodes into a record without touching it, as into any record.
  if (value.is_null()) return TargetDetails{};
  if (!value.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + value.type_name() + " into TargetDetails", Error::Kind::Invalid);
  }
  TargetDetails d;
  if (auto it = value.find("pid"); it != value.end() && !it->is_null()) {
    // Only integer JSON numbers are accepted; 1.5 or "42" is an error.
    if (!it->is_number_integer()) return Fail("json: cannot unmarshal field pid into int64", Error::Kind::Invalid);
    d.pid = it->get<int64_t>();
  }
  if (auto st = readString(value, "version", d.version); !st) return Fail(st.error());
  // A null update stays nullopt, as if no update were offered.
  if (auto it = value.find("update"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot unmarshal field update into UpdateResponse", Error::Kind::Invalid);
    UpdateResponse u;
    if (auto st = readString(*it, "url", u.url); !st) return Fail(st.error());
    if (auto st = readString(*it, "version", u.version); !st) return Fail(st.error());
    if (auto st = readString(*it, "hash", u.hash); !st) return Fail(st.error());
    d.update = std::move(u);
  }
  return d;
}

Result<TargetDetails> GetStatus(const std::string& url) {
  // Body capped at 1 MiB; the HTTP status is not checked, so any answer whose body decodes counts.
  auto res = http::GetLoopback(url, kStatusTimeout, 1 << 20);
  if (!res) return Fail(res.error());
  auto parsed = json::Parse(res->body);
  if (!parsed) return Fail(parsed.error());
  return TargetDetails::FromJson(*parsed);
}

}  // namespace orvane::check
