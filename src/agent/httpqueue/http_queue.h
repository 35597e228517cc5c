#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "db/database.h"

namespace orvane::httpqueue {

inline constexpr std::string_view kRetryLater = "request will be retried.";
inline constexpr std::string_view kNoRetry = "request will not be retried.";
// Takes the place of kRetryLater when the request could not be stored.
inline constexpr std::string_view kNotStored = "request could not be stored for a retry";

// A stored request: {"request_data": any, "method": text, "url": text}.
struct Request {
  json::Json request_data;  // null when there is no body data
  std::string method;
  std::string url;

  json::OrderedJson ToJson() const;
  static Result<Request> FromJson(const json::Json& value);
};

// What one attempt gave: the response when one came, and the error when the
// request failed or was refused.
struct Outcome {
  std::optional<http::Response> response;
  bool retry = false;
  std::optional<Error> error;
};

struct QueueOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  int batchSize = 100;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  int maxRedirects = 10;
  // Answers are small acknowledgements; a larger one is refused rather than held.
  uint64_t maxBodyBytes = 1024 * 1024;
};

// Sends small JSON requests (proofs of play, expiry notices) and keeps those
// that failed for a passing reason in the store, trying them again every
// interval. A stored request leaves the store only once its outcome is final
// (sent, or refused for good), so a restart at any moment loses none.
class HttpQueue {
 public:
  virtual ~HttpQueue() = default;
  // Tries the request at once; stores it for later when the failure may pass.
  // Returns the attempt's response and error (a stored request still returns
  // its error). Absent data is sent as `null`. When the store refuses the
  // request, the error says so instead of promising a retry.
  virtual Outcome Enqueue(const std::string& method, const std::string& url,
                          const std::optional<json::OrderedJson>& data) = 0;
  // Runs the retry cycle in the calling task until Stop.
  virtual void Start() = 0;
  // Ends Start after the running cycle, if any.
  virtual void Stop() = 0;
};

std::shared_ptr<HttpQueue> NewHttpQueue(std::shared_ptr<db::Database> db, std::shared_ptr<http::Client> client,
                                        QueueOptions options = {});

// One attempt, classified; the store is not touched.
Outcome MakeHttpRequest(http::Client& client, const QueueOptions& options, const std::string& method,
                        const std::string& url, const std::string& body);

}  // namespace orvane::httpqueue
