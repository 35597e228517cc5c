#pragma once

#include <memory>
#include <string>

#include "common/concurrency.h"
#include "common/error.h"

namespace orvane::orvanenet {

// Outcome of one request that the agent sends to the management server: the
// channel receives exactly one value (the reply body, or the error) and is then
// closed. A channel closed without a value counts as a reply.
using CallReply = std::shared_ptr<Channel<Result<std::string>>>;

// The part of the server-link client that agent modules use to send their own
// requests (the event publisher). Returns at once; the reply arrives later.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual CallReply Call(const std::string& route, std::string body) = 0;
};

}  // namespace orvane::orvanenet
