#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"

// The records exchanged with the programmatic ad server.
namespace orvane::merrox {

struct DisplayArea {
  bool allowAudio = false;
  int64_t height = 0;
  std::string id;
  int64_t maxDuration = 0;
  int64_t minDuration = 0;
  int64_t staticDuration = 0;
  std::optional<std::vector<std::string>> supportedMedia;  // null when absent
  int64_t width = 0;

  json::OrderedJson ToJson() const;
};

struct DeviceAttribute {
  std::string name;
  std::string value;
};

// The body of every request to the ad server.
struct Data {
  std::string apiKey;
  std::string networkId;
  std::string deviceId;
  std::string venueId;
  double requiredCompletion = 0;
  bool directConnection = false;
  double latitude = 0;
  double longitude = 0;
  int64_t displayTime = 0;
  int64_t numberOfScreens = 0;
  std::optional<std::vector<DisplayArea>> displayArea;  // null when absent
  std::optional<std::vector<DeviceAttribute>> deviceAttribute;
  int64_t duration = 0;
  int64_t interval = 0;

  json::OrderedJson ToJson() const;
};

// Decodes a body the player posted. Unknown keys are ignored; a value of the
// wrong type is an error naming the key, and an integer field takes only
// whole numbers.
Result<Data> DataFromJson(const json::Json& body);
Result<DisplayArea> DisplayAreaFromJson(const json::Json& body);

// One ad exactly as the ad server sent it (an object, or null when the server
// sent null); every key passes through untouched.
using Ad = json::Json;
using Asset = json::Json;

inline constexpr std::string_view kAdId = "id";
inline constexpr std::string_view kAssetUrl = "asset_url";
inline constexpr std::string_view kOriginalAssetUrl = "original_asset_url";
inline constexpr std::string_view kShouldExpire = "should_expire";
inline constexpr std::string_view kLeaseExpiry = "lease_expiry";
inline constexpr std::string_view kProofOfPlayUrl = "proof_of_play_url";
inline constexpr std::string_view kExpirationUrl = "expiration_url";

// Text value of a key of an ad, or nullopt when absent or not text.
std::optional<std::string> TextOf(const Ad& ad, std::string_view key);

struct AdResponse {
  std::vector<Ad> advertisement;
  json::OrderedJson ToJson() const;  // "advertisement" left out when empty
};

struct AssetResponse {
  std::vector<Asset> asset;
  json::OrderedJson ToJson() const;  // "asset" left out when empty
};

// Decoders of the ad server's answers: the list must hold objects (or null).
Result<AdResponse> DecodeAdResponse(std::string_view body);
Result<AssetResponse> DecodeAssetResponse(std::string_view body);

struct ProofOfPlayRequest {
  int64_t displayTime = 0;
  json::OrderedJson ToJson() const;
};

// Traffic with one ad-server URL.
struct Stats {
  double averagePerRequest = 0;
  int64_t bytesReceived = 0;
  int64_t bytesSent = 0;
  int64_t count = 0;
  int64_t totalBytes = 0;

  // Adds one exchange of the given sizes.
  void Add(int64_t sent, int64_t received);
  json::OrderedJson ToJson() const;
};

// What a caller hands over for one request.
class Request {
 public:
  virtual ~Request() = default;
  virtual std::vector<DisplayArea> AssetEndpointDisplayAreas() const = 0;
  virtual std::string AssetEndpointUrl() const = 0;
  virtual std::shared_ptr<Data> GetData() const = 0;  // null when there is none
  virtual bool LogEnabled() const = 0;
  virtual int64_t LogLevel() const = 0;
  virtual std::string ServerUrl() const = 0;
};

struct RequestValues {
  std::shared_ptr<Data> data{};
  std::string assetEndpointUrl{};
  std::vector<DisplayArea> assetEndpointDisplayAreas{};
  bool logEnabled = false;
  int64_t logLevel = 0;
  std::string url{};
};

std::shared_ptr<Request> NewRequest(RequestValues values);

// An error with an HTTP status for the local API to answer with; its text is
// "<status>: <message>".
Error PoPError(int status, std::string_view message);

// Functions through which the client reaches the rest of the agent.
using CacheFunc = std::function<Result<std::string>(const std::string& url, std::chrono::nanoseconds ttl)>;
using EventFunc = std::function<void(const std::string& name, const std::string& message,
                                     const std::string& source, const std::string& severity)>;

// What sending a request through the persistent queue gave: the response when
// one came (also together with an error, e.g. a 503 that will be retried).
struct PopOutcome {
  std::optional<http::Response> response;
  std::optional<Error> error;
};
using PoPFunc = std::function<PopOutcome(const std::string& method, const std::string& url,
                                         const std::optional<ProofOfPlayRequest>& body)>;

inline constexpr std::string_view kSeverityWarning = "warning";

}  // namespace orvane::merrox
