/*
 * Keeps the most recently deployed client configuration and answers parameter and status queries
 * from it. Update parses a wire-format config, checks that it has a first screen, a first zone and
 * a strategy, and swaps in a new immutable Snapshot under mu_. Readers copy the snapshot pointer
 * under the lock and then work without it. The strategy and parameter maps are handed out as
 * aliasing shared_ptrs that keep the whole config alive. The free functions turn config messages
 * into JSON for status output, leaving zero and empty fields out, and convert protobuf Values into
 * typed Params.
 */
#include "agent/parameter/manager.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "agent/status/collector.h"
#include "common/logger.h"
#include "orvane/build_info.h"

namespace orvane::parameter {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

constexpr std::string_view kNoAppParams =
    "Failed to get app params. Agent hasn't received a strategy yet. Some functions like ad serving will not "
    "work until a strategy is deployed.";
constexpr std::string_view kNoScreenParams =
    "Failed to get screen params. Agent hasn't received a strategy yet. Some functions like ad serving will not "
    "work until a strategy is deployed.";
// Reported as updateTime while no config has been installed.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// One deployment; never changed once installed, so readers may keep parts of it.
struct Snapshot {
  std::shared_ptr<const client::Config> config;
  // Valid only while config is held, which the Snapshot itself ensures.
  const client::Strategy* strategy = nullptr;  // inside *config
  std::chrono::system_clock::time_point startTime;
};

json::Json structToJson(const Struct& s);

// The elements sit under "values" and recurse through ValueToJson. [1,"a"] becomes
// {"values":[{"Kind":{"NumberValue":1}},{"Kind":{"StringValue":"a"}}]}, and an empty list becomes
// {}.
json::Json listToJson(const ListValue& l) {
  json::Json out = json::Json::object();
  if (l.values_size() > 0) {
    json::Json values = json::Json::array();
    for (const auto& v : l.values()) values.push_back(ValueToJson(v));
    out["values"] = std::move(values);
  }
  return out;
}

// Mirrors listToJson: the fields go under "fields", and an empty struct yields {}.
json::Json structToJson(const Struct& s) {
  json::Json out = json::Json::object();
  if (!s.fields().empty()) {
    json::Json fields = json::Json::object();
    for (const auto& [k, v] : s.fields()) fields[k] = ValueToJson(v);
    out["fields"] = std::move(fields);
  }
  return out;
}

// Fields at their zero value are left out, so an all-default message becomes {}. The other message
// converters below follow the same rule.
json::Json appToJson(const client::Application& a) {
  json::Json o = json::Json::object();
  if (a.id() != 0) o["id"] = a.id();
  if (!a.name().empty()) o["name"] = a.name();
  if (!a.version().empty()) o["version"] = a.version();
  if (!a.url().empty()) o["url"] = a.url();
  return o;
}

json::Json dimensionToJson(const client::Dimension& d) {
  json::Json o = json::Json::object();
  if (d.x() != 0) o["x"] = d.x();
  if (d.y() != 0) o["y"] = d.y();
  if (d.width() != 0) o["width"] = d.width();
  if (d.height() != 0) o["height"] = d.height();
  return o;
}

json::Json contentToJson(const client::Content& c) {
  json::Json o = json::Json::object();
  if (c.id() != 0) o["id"] = c.id();
  if (!c.name().empty()) o["name"] = c.name();
  if (!c.url().empty()) o["url"] = c.url();
  if (!c.content_type().empty()) o["content_type"] = c.content_type();
  if (c.duration() != 0) o["duration"] = c.duration();
  if (!c.tag().empty()) o["tag"] = c.tag();
  if (!c.rrule().empty()) o["rrule"] = c.rrule();
  if (c.conflicts_with_size() > 0) {
    json::Json list = json::Json::array();
    for (const auto& t : c.conflicts_with()) list.push_back(t);
    o["conflicts_with"] = std::move(list);
  }
  return o;
}

json::Json groupToJson(const client::ContentGroup& g) {
  json::Json o = json::Json::object();
  if (g.id() != 0) o["id"] = g.id();
  if (!g.name().empty()) o["name"] = g.name();
  if (g.contents_size() > 0) {
    json::Json list = json::Json::array();
    for (const auto& c : g.contents()) list.push_back(contentToJson(c));
    o["contents"] = std::move(list);
  }
  return o;
}

json::Json spotToJson(const client::Spot& s) {
  // The oneof is one member "Spot" that is written even when unset (null).
  json::Json member;
  // A content spot gives {"Spot":{"Content":{...}}}; an unset one gives {"Spot":null}.
  switch (s.spot_case()) {
    case client::Spot::kContent:
      member = json::Json{{"Content", contentToJson(s.content())}};
      break;
    case client::Spot::kContentGroup:
      member = json::Json{{"ContentGroup", groupToJson(s.content_group())}};
      break;
    case client::Spot::kApplicationName:
      member = json::Json{{"ApplicationName", s.application_name()}};
      break;
    case client::Spot::SPOT_NOT_SET:
      break;
  }
  return json::Json{{"Spot", member}};
}

json::Json loopToJson(const client::Loop& l) {
  json::Json o = json::Json::object();
  if (l.spots_size() > 0) {
    json::Json list = json::Json::array();
    for (const auto& s : l.spots()) list.push_back(spotToJson(s));
    o["spots"] = std::move(list);
  }
  return o;
}

json::Json strategyToJson(const client::Strategy& s) {
  json::Json o = json::Json::object();
  if (s.id() != 0) o["id"] = s.id();
  if (!s.name().empty()) o["name"] = s.name();
  if (s.has_scheduler()) o["scheduler"] = appToJson(s.scheduler());
  if (s.applications_size() > 0) {
    json::Json list = json::Json::array();
    for (const auto& a : s.applications()) list.push_back(appToJson(a));
    o["applications"] = std::move(list);
  }
  if (!s.application_params().empty()) {
    json::Json map = json::Json::object();
    for (const auto& [k, v] : s.application_params()) map[k] = structToJson(v);
    o["application_params"] = std::move(map);
  }
  if (s.has_main()) o["main"] = loopToJson(s.main());
  if (s.has_fallback()) o["fallback"] = loopToJson(s.fallback());
  return o;
}

json::Json zoneToJson(const client::Zone& z) {
  json::Json o = json::Json::object();
  if (!z.name().empty()) o["name"] = z.name();
  if (z.has_strategy()) o["strategy"] = strategyToJson(z.strategy());
  if (z.has_dimension()) o["dimension"] = dimensionToJson(z.dimension());
  return o;
}

json::Json screenToJson(const client::Screen& s) {
  json::Json o = json::Json::object();
  if (!s.name().empty()) o["name"] = s.name();
  if (s.display() != 0) o["display"] = s.display();
  if (s.zones_size() > 0) {
    json::Json list = json::Json::array();
    for (const auto& z : s.zones()) list.push_back(zoneToJson(z));
    o["zones"] = std::move(list);
  }
  if (s.has_dimension()) o["dimension"] = dimensionToJson(s.dimension());
  if (!s.screen_params().empty()) {
    json::Json map = json::Json::object();
    for (const auto& [k, v] : s.screen_params()) map[k] = v;
    o["screen_params"] = std::move(map);
  }
  return o;
}

// The text form of a value's kind as the error message shows it.
std::string kindText(const Value& v) {
  // Braces are doubled to escape fmt. A string "abc" gives "&{StringValue:abc}", a true bool gives
  // "&{BoolValue:true}", and an unset kind gives "<nil>".
  switch (v.kind_case()) {
    case Value::kNullValue:
      return "&{NULL_VALUE}";
    case Value::kStructValue:
      return fmt::format("&{{StructValue:{}}}", v.struct_value().ShortDebugString());
    case Value::kNumberValue:
      return fmt::format("&{{NumberValue:{}}}", json::FormatFloat(v.number_value()));
    case Value::kStringValue:
      return fmt::format("&{{StringValue:{}}}", v.string_value());
    case Value::kBoolValue:
      return fmt::format("&{{BoolValue:{}}}", v.bool_value());
    case Value::kListValue:
      return fmt::format("&{{ListValue:{}}}", v.list_value().ShortDebugString());
    case Value::KIND_NOT_SET:
      break;
  }
  return "<nil>";
}

// Shares one Snapshot pointer between Update, which replaces it, and the readers, which copy it
// and never change what it points to.
class manager final : public Manager {
 public:
  Params GetAdServingParams() override { return getParamsForApp(build::kAdServingAppName); }
  Params GetUASParams() override { return getParamsForApp(build::kUasAppName); }

  std::shared_ptr<const AppParams> GetAppParams() override { return appParams(snapshot()); }
  std::shared_ptr<const ScreenParams> GetScreenParams() override { return screenParams(snapshot()); }

  StatusResp GetStatus() override {
    auto snap = snapshot();
    // Before any config has arrived, the result is a default StatusResp.
    if (!snap || !snap->strategy) return {};
    return StatusResp{snap->strategy->id(), snap->strategy->name(), FormatSeconds(snap->startTime)};
  }

  std::shared_ptr<const client::Strategy> GetStrategy() override {
    auto snap = snapshot();
    if (!snap || !snap->strategy) return nullptr;
    // The aliasing constructor points at the strategy but shares ownership of the config, so the
    // result stays valid after a later Update replaces state_.
    return std::shared_ptr<const client::Strategy>(snap->config, snap->strategy);
  }

  bool HasReceivedConfig() override {
    auto snap = snapshot();
    return snap && snap->config && snap->strategy;
  }

  Status Update(std::string_view body) override {
    auto config = std::make_shared<client::Config>();
    // ParseFromArray takes an int size, so a body over INT_MAX is refused before the cast could
    // overflow.
    if (body.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        !config->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
      return Fail("proto: cannot parse invalid wire-format data", Error::Kind::Invalid);
    }
    // The checks a decoder that may hand back no message at all needs; here
    // a successful parse always gives one.
    if (config->screens_size() == 0) return Fail(std::string(kErrMissingScreen), Error::Kind::Invalid);
    // Only the first screen and its first zone's strategy are used; other screens are kept only
    // for status output.
    const auto& screen = config->screens(0);
    if (screen.zones_size() == 0) return Fail(std::string(kErrMissingZone), Error::Kind::Invalid);
    const auto& zone = screen.zones(0);
    if (!zone.has_strategy()) return Fail(std::string(kErrMissingStrategy), Error::Kind::Invalid);

    // The snapshot is filled completely before the lock is taken, so a reader never sees it half
    // built, and the lock covers only the pointer swap.
    auto next = std::make_shared<Snapshot>();
    // zone refers into the parsed message. Moving the shared_ptr on the next line transfers
    // ownership without moving that message, so this pointer stays valid.
    next->strategy = &zone.strategy();
    next->config = std::move(config);
    // The time of installation, shown later as startTime and updateTime.
    next->startTime = std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    state_ = std::move(next);
    return {};
  }

  // Called by the status collector. It reads one snapshot for both fields; before any Update it
  // gives kZeroTime and a null config.
  status::StatusMap collect() {
    auto snap = snapshot();
    status::StatusMap out = status::StatusMap::object();
    out["updateTime"] = snap ? logger::FormatTimestamp(snap->startTime) : std::string(kZeroTime);
    out["config"] = snap ? ConfigToJson(*snap->config) : json::Json(nullptr);
    return out;
  }

 private:
  // Only the pointer copy needs the lock; the copy then keeps the old deployment alive even if
  // Update runs.
  std::shared_ptr<const Snapshot> snapshot() {
    std::lock_guard lock(mu_);
    return state_;
  }

  static std::shared_ptr<const AppParams> appParams(const std::shared_ptr<const Snapshot>& snap) {
    if (!snap || !snap->config || !snap->strategy) {
      logger::Warning(kTag, kNoAppParams);
      return nullptr;
    }
    // Aliases into the config, like GetStrategy, so the map outlives a later Update.
    return std::shared_ptr<const AppParams>(snap->config, &snap->strategy->application_params());
  }

  static std::shared_ptr<const ScreenParams> screenParams(const std::shared_ptr<const Snapshot>& snap) {
    if (!snap || !snap->config || !snap->strategy) {
      logger::Warning(kTag, kNoScreenParams);
      return nullptr;
    }
    if (snap->config->screens_size() == 0) return nullptr;
    return std::shared_ptr<const ScreenParams>(snap->config, &snap->config->screens(0).screen_params());
  }

  // Both lookups read the same deployment, so an Update in between cannot mix two.
  Params getParamsForApp(std::string_view app) {
    Params out;
    auto snap = snapshot();
    if (auto params = appParams(snap)) {
      // An app missing from the strategy contributes nothing, and the screen params are still
      // added.
      if (auto it = params->find(std::string(app)); it != params->end()) {
        for (const auto& [name, value] : it->second.fields()) {
          auto typed = GetTypedValue(value);
          // A value that fails conversion is logged and skipped, and the remaining params are
          // still returned.
          if (!typed) {
            logger::Warningf(kTag, "Failed to convert param to a typed value.",
                             {{"error", typed.error().message}, {"paramName", name}, {"paramValue", ValueToJson(value)}});
            continue;
          }
          out[name] = std::move(*typed);
        }
      }
    }
    // Screen params go in after the app's, so a name found in both keeps the screen's value. An
    // app "volume" of 0.5 is replaced by the screen's "volume".
    if (auto screen = screenParams(snap)) {
      for (const auto& [name, value] : *screen) out[name] = value;
    }
    return out;
  }

  std::mutex mu_;  // guards the state_ pointer; the snapshot itself is immutable
  std::shared_ptr<const Snapshot> state_;
};

}  // namespace

// The kind always sits under "Kind": a null gives {"Kind":{"NullValue":0}}, and an unset kind
// gives {"Kind":null}.
json::Json ValueToJson(const Value& v) {
  json::Json kind;
  switch (v.kind_case()) {
    case Value::kNullValue:
      kind = json::Json{{"NullValue", 0}};
      break;
    case Value::kNumberValue:
      kind = json::Json{{"NumberValue", v.number_value()}};
      break;
    case Value::kStringValue:
      kind = json::Json{{"StringValue", v.string_value()}};
      break;
    case Value::kBoolValue:
      kind = json::Json{{"BoolValue", v.bool_value()}};
      break;
    case Value::kStructValue:
      kind = json::Json{{"StructValue", structToJson(v.struct_value())}};
      break;
    case Value::kListValue:
      kind = json::Json{{"ListValue", listToJson(v.list_value())}};
      break;
    case Value::KIND_NOT_SET:
      break;
  }
  return json::Json{{"Kind", kind}};
}

json::Json ConfigToJson(const client::Config& c) {
  json::Json o = json::Json::object();
  if (c.account_id() != 0) o["account_id"] = c.account_id();
  if (c.screens_size() > 0) {
    json::Json list = json::Json::array();
    for (const auto& s : c.screens()) list.push_back(screenToJson(s));
    o["screens"] = std::move(list);
  }
  return o;
}

// Bool, number, string and list kinds convert. Non-string list elements become empty strings
// instead of failing, so ["a", 3, true] yields {"a", "", ""}. Null, struct and unset kinds fail
// with Invalid, such as "Invalid param data type, &{NULL_VALUE}.".
Result<Param> GetTypedValue(const Value& v) {
  switch (v.kind_case()) {
    case Value::kBoolValue:
      return Param{v.bool_value()};
    case Value::kNumberValue:
      return Param{v.number_value()};
    case Value::kStringValue:
      return Param{v.string_value()};
    case Value::kListValue: {
      std::vector<std::string> texts;
      texts.reserve(static_cast<size_t>(v.list_value().values_size()));
      for (const auto& e : v.list_value().values()) {
        texts.push_back(e.kind_case() == Value::kStringValue ? e.string_value() : std::string());
      }
      return Param{std::move(texts)};
    }
    default:
      return Fail(fmt::format("Invalid param data type, {}.", kindText(v)), Error::Kind::Invalid);
  }
}

json::Json ToJson(const Param& p) {
  // Builds the JSON from whichever alternative the Param holds.
  return std::visit([](const auto& v) { return json::Json(v); }, p);
}

json::Json ToJson(const Params& params) {
  json::Json out = json::Json::object();
  for (const auto& [k, v] : params) out[k] = ToJson(v);
  return out;
}

// OrderedJson keeps the keys in insertion order: id, name, startTime.
json::OrderedJson StatusResp::ToJson() const {
  json::OrderedJson o;
  o["id"] = id;
  o["name"] = name;
  o["startTime"] = startTime;
  return o;
}

// Local time to whole seconds, since to_time_t drops the fraction, followed by the UTC offset, or
// Z when the offset is zero.
std::string FormatSeconds(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  // An offset of 19800 s gives 19800/3600 = 5 hours and (19800 % 3600)/60 = 30 minutes, so
  // "+05:30"; -3600 gives "-01:00".
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::shared_ptr<Manager> NewManager(status::Collector& collector) {
  auto m = std::make_shared<manager>();
  // The callback holds only a weak pointer, so registration does not keep the manager alive; once
  // the manager is gone, the callback yields nullopt.
  std::weak_ptr<manager> weak = m;
  (void)collector.Register(std::string(kStatusName), [weak]() -> std::optional<status::StatusMap> {
    if (auto self = weak.lock()) return self->collect();
    return std::nullopt;
  });
  return m;
}

}  // namespace orvane::parameter
