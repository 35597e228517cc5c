/*
 * Converts the ad-server records to and from JSON. The ToJson methods write Data, DisplayArea, the
 * responses, proof-of-play bodies and Stats, leaving some zero fields out. DataFromJson and
 * DisplayAreaFromJson read a posted body through small per-type readers that leave a field at its
 * default when the key is absent or null, and they stop at the first mistyped field with a "cannot
 * unmarshal" error. DecodeAdResponse and DecodeAssetResponse share decodeList to extract the list
 * from a response body, and NewRequest wraps a RequestValues in a read-only Request.
 */
#include "merrox/types.h"

#include <fmt/format.h>

#include <cmath>

namespace orvane::merrox {
namespace {

using OJ = json::OrderedJson;

// A missing list writes null and an empty one writes [], so the two stay distinct in the output.
OJ textList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  OJ out = OJ::array();
  for (const auto& s : *list) out.push_back(s);
  return out;
}

// Numbers are quoted by value, so 1.5 in an integer field reads "cannot unmarshal number 1.5 into
// field height of type int64"; other kinds are named by KindName.
std::unexpected<Error> wrongType(const json::Json& v, std::string_view field, std::string_view type) {
  std::string what = json::KindName(v);
  if (v.is_number()) what = "number " + json::MustMarshal(v);
  return Fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, type),
              Error::Kind::Invalid);
}

// Each reader leaves the target as it is for an absent key or null.
Status readText(const json::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(*it, key, "string");
  out = it->get<std::string>();
  return {};
}

Status readBool(const json::Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return wrongType(*it, key, "bool");
  out = it->get<bool>();
  return {};
}

Status readFloat(const json::Json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return wrongType(*it, key, "float64");
  out = it->get<double>();
  return {};
}

// Accepts any JSON integer within int64, and floats only when whole and below 9.2e18 in magnitude:
// 30.0 gives 30, while 30.5 or an unsigned above INT64_MAX is a type error.
Status readInt(const json::Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return wrongType(*it, key, "int64");
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return wrongType(*it, key, "int64");
}

// The target is replaced only after every item has passed, so a failed read leaves it untouched;
// an item error names the item's kind.
Status readTextList(const json::Json& obj, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return wrongType(*it, key, "[]string");
  std::vector<std::string> list;
  for (const auto& item : *it) {
    if (!item.is_string()) return wrongType(item, key, "string");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// A top-level null, or a list key that is missing or null, gives an empty list. A top level that
// is not an object is an error. Null entries are kept as null elements.
template <typename R>
Result<R> decodeList(std::string_view body, const char* key) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    if (parsed->is_null()) return R{};
    return wrongType(*parsed, "response", "object");
  }
  R out;
  auto it = parsed->find(key);
  if (it == parsed->end() || it->is_null()) return out;
  if (!it->is_array()) return wrongType(*it, key, "list of objects");
  for (auto& item : *it) {
    if (!item.is_object() && !item.is_null()) return wrongType(item, key, "object");
    // Items are moved out of the parsed document, which is dropped when the function returns.
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// allow_audio, height, id and width are always written; durations are left out at exactly 0, and
// supported_media is null when unset.
OJ DisplayArea::ToJson() const {
  OJ j = OJ::object();
  j["allow_audio"] = allowAudio;
  j["height"] = height;
  j["id"] = id;
  if (maxDuration != 0) j["max_duration"] = maxDuration;
  if (minDuration != 0) j["min_duration"] = minDuration;
  if (staticDuration != 0) j["static_duration"] = staticDuration;
  j["supported_media"] = textList(supportedMedia);
  j["width"] = width;
  return j;
}

// latitude, longitude, duration and interval are omitted when exactly 0, so a coordinate of
// exactly 0 is not sent; the other scalars always appear.
OJ Data::ToJson() const {
  OJ j = OJ::object();
  j["api_key"] = apiKey;
  j["network_id"] = networkId;
  j["device_id"] = deviceId;
  j["venue_id"] = venueId;
  j["required_completion"] = requiredCompletion;
  j["direct_connection"] = directConnection;
  if (latitude != 0) j["latitude"] = latitude;
  if (longitude != 0) j["longitude"] = longitude;
  j["display_time"] = displayTime;
  j["number_of_screens"] = numberOfScreens;
  // An unset list serializes as null and an empty one as [].
  if (displayArea) {
    OJ areas = OJ::array();
    for (const auto& a : *displayArea) areas.push_back(a.ToJson());
    j["display_area"] = std::move(areas);
  } else {
    j["display_area"] = nullptr;
  }
  if (deviceAttribute) {
    OJ attrs = OJ::array();
    for (const auto& a : *deviceAttribute) {
      OJ one = OJ::object();
      one["name"] = a.name;
      one["value"] = a.value;
      attrs.push_back(std::move(one));
    }
    j["device_attribute"] = std::move(attrs);
  } else {
    j["device_attribute"] = nullptr;
  }
  if (duration != 0) j["duration"] = duration;
  if (interval != 0) j["interval"] = interval;
  return j;
}

// A null body gives an all-default area; fields are read in order and the first type error is
// returned.
Result<DisplayArea> DisplayAreaFromJson(const json::Json& body) {
  DisplayArea a;
  if (body.is_null()) return a;
  if (!body.is_object()) return wrongType(body, "display_area", "DisplayArea");
  Status s;
  if (!(s = readBool(body, "allow_audio", a.allowAudio))) return Fail(s.error());
  if (!(s = readInt(body, "height", a.height))) return Fail(s.error());
  if (!(s = readText(body, "id", a.id))) return Fail(s.error());
  if (!(s = readInt(body, "max_duration", a.maxDuration))) return Fail(s.error());
  if (!(s = readInt(body, "min_duration", a.minDuration))) return Fail(s.error());
  if (!(s = readInt(body, "static_duration", a.staticDuration))) return Fail(s.error());
  if (!(s = readTextList(body, "supported_media", a.supportedMedia))) return Fail(s.error());
  if (!(s = readInt(body, "width", a.width))) return Fail(s.error());
  return a;
}

Result<Data> DataFromJson(const json::Json& body) {
  Data d;
  if (body.is_null()) return d;
  if (!body.is_object()) return wrongType(body, "body", "Data");
  Status s;
  if (!(s = readText(body, "api_key", d.apiKey))) return Fail(s.error());
  if (!(s = readText(body, "network_id", d.networkId))) return Fail(s.error());
  if (!(s = readText(body, "device_id", d.deviceId))) return Fail(s.error());
  if (!(s = readText(body, "venue_id", d.venueId))) return Fail(s.error());
  if (!(s = readFloat(body, "required_completion", d.requiredCompletion))) return Fail(s.error());
  if (!(s = readBool(body, "direct_connection", d.directConnection))) return Fail(s.error());
  if (!(s = readFloat(body, "latitude", d.latitude))) return Fail(s.error());
  if (!(s = readFloat(body, "longitude", d.longitude))) return Fail(s.error());
  if (!(s = readInt(body, "display_time", d.displayTime))) return Fail(s.error());
  if (!(s = readInt(body, "number_of_screens", d.numberOfScreens))) return Fail(s.error());
  if (!(s = readInt(body, "duration", d.duration))) return Fail(s.error());
  if (!(s = readInt(body, "interval", d.interval))) return Fail(s.error());
  // Each entry goes through DisplayAreaFromJson, so a null entry becomes a default area and any
  // bad entry fails the whole body.
  if (auto it = body.find("display_area"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return wrongType(*it, "display_area", "[]DisplayArea");
    std::vector<DisplayArea> areas;
    for (const auto& item : *it) {
      auto a = DisplayAreaFromJson(item);
      if (!a) return Fail(a.error());
      areas.push_back(std::move(*a));
    }
    d.displayArea = std::move(areas);
  }
  if (auto it = body.find("device_attribute"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return wrongType(*it, "device_attribute", "[]DeviceAttribute");
    std::vector<DeviceAttribute> attrs;
    for (const auto& item : *it) {
      DeviceAttribute a;
      // A null attribute entry is kept as one with an empty name and value.
      if (!item.is_null()) {
        if (!item.is_object()) return wrongType(item, "device_attribute", "DeviceAttribute");
        if (!(s = readText(item, "name", a.name))) return Fail(s.error());
        if (!(s = readText(item, "value", a.value))) return Fail(s.error());
      }
      attrs.push_back(std::move(a));
    }
    d.deviceAttribute = std::move(attrs);
  }
  return d;
}

std::optional<std::string> TextOf(const Ad& ad, std::string_view key) {
  if (!ad.is_object()) return std::nullopt;
  auto it = ad.find(key);
  if (it == ad.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

OJ AdResponse::ToJson() const {
  OJ j = OJ::object();
  if (!advertisement.empty()) {
    OJ list = OJ::array();
    // Each ad is converted as it is, so every key the server sent passes through.
    for (const auto& ad : advertisement) list.push_back(OJ(ad));
    j["advertisement"] = std::move(list);
  }
  return j;
}

OJ AssetResponse::ToJson() const {
  OJ j = OJ::object();
  if (!asset.empty()) {
    OJ list = OJ::array();
    for (const auto& a : asset) list.push_back(OJ(a));
    j["asset"] = std::move(list);
  }
  return j;
}

Result<AdResponse> DecodeAdResponse(std::string_view body) {
  auto list = decodeList<std::vector<Ad>>(body, "advertisement");
  if (!list) return Fail(list.error());
  return AdResponse{std::move(*list)};
}

Result<AssetResponse> DecodeAssetResponse(std::string_view body) {
  auto list = decodeList<std::vector<Asset>>(body, "asset");
  if (!list) return Fail(list.error());
  return AssetResponse{std::move(*list)};
}

OJ ProofOfPlayRequest::ToJson() const {
  OJ j = OJ::object();
  j["display_time"] = displayTime;
  return j;
}

// Totals are recomputed from the running sums on each call: Add(100, 300) then Add(50, 150) gives
// sent 150, received 450, total 600, count 2 and average 300. count is incremented first, so the
// division never sees zero.
void Stats::Add(int64_t sent, int64_t received) {
  bytesSent += sent;
  bytesReceived += received;
  count += 1;
  totalBytes = bytesSent + bytesReceived;
  averagePerRequest = static_cast<double>(totalBytes) / static_cast<double>(count);
}

OJ Stats::ToJson() const {
  OJ j = OJ::object();
  j["average_per_request"] = averagePerRequest;
  j["bytes_received"] = bytesReceived;
  j["bytes_sent"] = bytesSent;
  j["count"] = count;
  j["total_bytes"] = totalBytes;
  return j;
}

namespace {

// A snapshot of RequestValues: each getter returns a copy, except GetData, which shares the same
// Data through the shared_ptr.
class request final : public Request {
 public:
  explicit request(RequestValues v) : v_(std::move(v)) {}
  std::vector<DisplayArea> AssetEndpointDisplayAreas() const override { return v_.assetEndpointDisplayAreas; }
  std::string AssetEndpointUrl() const override { return v_.assetEndpointUrl; }
  std::shared_ptr<Data> GetData() const override { return v_.data; }
  bool LogEnabled() const override { return v_.logEnabled; }
  int64_t LogLevel() const override { return v_.logLevel; }
  std::string ServerUrl() const override { return v_.url; }

 private:
  RequestValues v_;
};

}  // namespace

std::shared_ptr<Request> NewRequest(RequestValues values) { return std::make_shared<request>(std::move(values)); }

// The kind is always Invalid, whatever the status; the status is also passed to the error itself.
Error PoPError(int status, std::string_view message) {
  return Error(fmt::format("{}: {}", status, message), Error::Kind::Invalid, status);
}

}  // namespace orvane::merrox
