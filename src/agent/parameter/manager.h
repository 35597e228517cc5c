#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config.pb.h"

namespace orvane::status {
class Collector;
}

// Holds the configuration the management server deploys ("/set-config"):
// screens, zones, the strategy of the first zone and application parameters.
// Nothing is stored on disk.
namespace orvane::parameter {

// One typed application parameter: bool, number (always double), text or a
// list of texts.
using Param = std::variant<bool, double, std::string, std::vector<std::string>>;
using Params = std::map<std::string, Param>;

// Converts typed parameters to JSON (for handlers that serve them).
json::Json ToJson(const Param& param);
json::Json ToJson(const Params& params);

// The strategy status: {"id","name","startTime"} in that order.
struct StatusResp {
  int64_t id = 0;
  std::string name;
  std::string startTime;  // RFC 3339, whole seconds, local offset; "" before any deployment

  json::OrderedJson ToJson() const;
};

using AppParams = google::protobuf::Map<std::string, google::protobuf::Struct>;
using ScreenParams = google::protobuf::Map<std::string, std::string>;

class Manager {
 public:
  virtual ~Manager() = default;

  // The ad-serving application's typed parameters overlaid by the screen
  // parameters (as text). Never absent; empty before the first deployment.
  virtual Params GetAdServingParams() = 0;
  // The strategy's application_params, with a warning before the
  // first deployment; nullptr then. The installed configuration is never changed, so the
  // returned snapshot stays valid.
  virtual std::shared_ptr<const AppParams> GetAppParams() = 0;
  // The first screen's screen_params; nullptr (with a warning) before the first deployment.
  virtual std::shared_ptr<const ScreenParams> GetScreenParams() = 0;
  virtual StatusResp GetStatus() = 0;
  // nullptr before the first deployment.
  virtual std::shared_ptr<const client::Strategy> GetStrategy() = 0;
  // The UAS application's typed parameters overlaid by the screen parameters.
  virtual Params GetUASParams() = 0;
  virtual bool HasReceivedConfig() = 0;
  // Decodes a binary client.Config, validates it and installs it. A decoding
  // or validation error is returned and the previous configuration stays.
  virtual Status Update(std::string_view body) = 0;
};

// Registers the status function "parameters".
std::shared_ptr<Manager> NewManager(status::Collector& collector);

// The configuration in the status map's JSON form: snake-case field names,
// empty fields left out, the Spot oneof under "Spot", Struct as
// {"fields": {name: {"Kind": {kind: value}}}}.
// Object keys come out sorted (json::Json), as the status map's are.
json::Json ConfigToJson(const client::Config& config);
json::Json ValueToJson(const google::protobuf::Value& value);

// The typed form of one parameter value: bool, number (double), text, or a
// list of texts (non-text elements become ""); null, struct or no kind is
// the error "Invalid param data type, %v.".
Result<Param> GetTypedValue(const google::protobuf::Value& value);

// RFC 3339 with whole seconds and the local offset ("Z" at UTC).
std::string FormatSeconds(std::chrono::system_clock::time_point t);

inline constexpr std::string_view kTag = "ParameterManager";
inline constexpr std::string_view kStatusName = "parameters";

inline constexpr std::string_view kErrNilConfig = "invalid config, config cannot be nil";
inline constexpr std::string_view kErrMissingScreen = "invalid config, missing screen in config";
inline constexpr std::string_view kErrMissingZone = "invalid config, missing zone in config";
inline constexpr std::string_view kErrMissingStrategy = "invalid config, missing strategy in config";

// Errors returned by users of the parameters.
inline constexpr std::string_view kErrServerNotReady = "Server not ready";
inline constexpr std::string_view kErrNoParameterManager = "Unable to get parameter manager";

}  // namespace orvane::parameter
