#pragma once

// The watchdog's own status API: "/" and "/status", nothing else.

#include <memory>

#include "api/router.h"

namespace orvane::watchdog {

// GET "/" answers an empty JSON object; GET "/status" the watchdog's pid,
// version and a null update. Other methods get 405, other paths 404.
std::shared_ptr<api::Router> NewRouter();

}  // namespace orvane::watchdog
