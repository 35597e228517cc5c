#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/http_client.h"

namespace orvane::http {

// A plain-HTTP GET to a peer on this machine ("http://localhost:<port>/..."),
// for the status polls between the two programs. It does not go through
// Client, whose libcurl is loaded only on the first outbound request: the
// watchdog polls every minute and would otherwise keep libcurl and its TLS
// stacks resident all the time. No proxy and no redirect apply to such a
// peer. Any other address is refused (kind Invalid). Like Client::Do, an
// answer of any status is a success.
Result<Response> GetLoopback(const std::string& url, std::chrono::milliseconds timeout, uint64_t maxBodyBytes);

}  // namespace orvane::http
