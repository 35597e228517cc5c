#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

// Every outbound HTTP request of the agent goes through this client (libcurl):
// overall time limits, redirects, proxies from the environment
// (http_proxy, https_proxy, no_proxy) and TLS verification with the system's store.
namespace orvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Overall limit of the request, connection to last byte; zero means none.
  std::chrono::milliseconds timeout{0};
  // Redirects followed at most (Go's client follows 10); -1 follows none.
  int maxRedirects = 10;
  // Answers larger than this fail with an error instead of filling memory.
  uint64_t maxBodyBytes = 64ull * 1024 * 1024;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer; names as sent
  std::string body;
  std::string effectiveUrl;

  // First value of a header, case-insensitive name; "" when absent.
  std::string Header(std::string_view name) const;
};

struct DownloadRequest {
  std::string url;
  std::string path;       // the file written; appended to when resuming
  bool resume = false;    // continue after the bytes the file already holds (Range)
  std::chrono::milliseconds timeout{0};
  // Fails the transfer when no byte arrives for this long; zero means never.
  std::chrono::seconds stallTimeout{0};
  int maxRedirects = 10;
  Headers headers;
  // Called with each received chunk (for hashing while downloading); may be empty.
  std::function<void(std::string_view)> onData;
};

struct DownloadResult {
  long status = 0;
  uint64_t bytesWritten = 0;   // by this call
  uint64_t fileSize = 0;       // of the file after the call
  bool resumed = false;        // the server honoured the range
  int64_t contentLength = -1;  // of the answer, -1 when not announced
  std::string contentType;
};

class Client {
 public:
  virtual ~Client() = default;
  // One request; an answer of any status is a success of this call.
  virtual Result<Response> Do(const Request& request) = 0;
  // Streams the body of a 2xx answer into a file; other statuses are errors
  // of kind Http, and the file is left as it was.
  virtual Result<DownloadResult> Download(const DownloadRequest& request) = 0;
};

struct ClientOptions {
  // Applied to requests that give no timeout of their own.
  std::chrono::milliseconds defaultTimeout{0};
  std::string userAgent = "orvane-agent";
};

std::shared_ptr<Client> NewClient(ClientOptions options = {});

// Errors that every HTTP client of this program reports in the same words.
Error TimeoutError(const std::string& method, const std::string& url);
Error TooLargeError(const std::string& method, const std::string& url, uint64_t limit);

}  // namespace orvane::http
