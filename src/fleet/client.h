#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"

// The fleet registration API.
namespace orvane::fleet {

class Client {
 public:
  virtual ~Client() = default;
  // POSTs `body` as "application/json" to the base URL followed directly by
  // `path`; any answer is a success of this call, a transport failure an error.
  virtual Result<http::Response> Post(std::string_view path, std::string_view body) = 0;
};

// baseUrl defaults to the build setting ORVANE_FLEET_API_URL. The requests
// have no time limit.
std::shared_ptr<Client> NewClient(std::shared_ptr<http::Client> http, std::string baseUrl);
std::shared_ptr<Client> NewClient();

}  // namespace orvane::fleet
