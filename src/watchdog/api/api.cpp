/*
 * Builds the watchdog's router with two GET routes that report liveness and the running process's
 * identity.
 */
#include "watchdog/api/api.h"

#include <unistd.h>

#include "api/handler.h"
#include "check/target.h"
#include "orvane/build_info.h"

namespace orvane::watchdog {

std::shared_ptr<api::Router> NewRouter() {
  auto router = api::NewRouter();
  (void)router->HandleFunc("GET", "/", [](api::ResponseWriter& w, api::Request&) { api::WriteEmptyJson(w); });
  (void)router->HandleFunc("GET", "/status", [](api::ResponseWriter& w, api::Request&) {
    // The pid is read at request time; update is always null on this route.
    check::TargetDetails details{.pid = ::getpid(), .version = std::string(build::kVersion), .update = std::nullopt};
    api::WriteJson(w, details.ToJson());
  });
  return router;
}

}  // namespace orvane::watchdog
