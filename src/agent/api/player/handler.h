#pragma once

#include "api/router.h"
#include "api/server.h"

// Serving the embedded player page over the agent's local API.
namespace orvane::api::player {

// Serves the page's files for request paths under kPathPrefix like a static
// file server: "/player/" gives "index.html", "/player/index.html" and
// "/player" redirect (301) to "/player/", other files by name with their
// content type by extension, anything else 404 "404 page not found".
Handler NewPlayerHandler();

// Mounts NewPlayerHandler on the router for every method under kPathPrefix.
void MountPlayer(Router& router);

}  // namespace orvane::api::player
