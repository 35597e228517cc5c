/*
 * Builds the fleet client. Each Post sends one JSON POST through the shared HTTP client to the
 * base URL joined with the path, and the no-argument factory takes the base URL from the build
 * settings.
 */
#include "fleet/client.h"

#include "orvane/build_info.h"

namespace orvane::fleet {
namespace {

class client final : public Client {
 public:
  client(std::shared_ptr<http::Client> http, std::string baseUrl) : http_(std::move(http)), baseUrl_(std::move(baseUrl)) {}

  Result<http::Response> Post(std::string_view path, std::string_view body) override {
    http::Request req;
    req.method = "POST";
    // The path is appended as given, so any slash between base URL and path must come from one of
    // them.
    req.url = baseUrl_ + std::string(path);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::string(body);
    req.timeout = std::chrono::milliseconds(0);  // no time limit
    return http_->Do(req);
  }

 private:
  std::shared_ptr<http::Client> http_;
  const std::string baseUrl_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<http::Client> http, std::string baseUrl) {
  return std::make_shared<client>(std::move(http), std::move(baseUrl));
}

std::shared_ptr<Client> NewClient() { return NewClient(http::NewClient(), std::string(build::kFleetApiUrl)); }

}  // namespace orvane::fleet
