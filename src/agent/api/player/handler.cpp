/*
 * Serves the embedded player page under its path prefix. The handler checks that the path lies
 * below the prefix and sends the folder itself and its index to the canonical "/player/" by
 * redirect. It then answers the named file from the embedded assets with its content type.
 * MountPlayer attaches this handler to the router.
 */
#include "agent/api/player/handler.h"

#include <string>
#include <string_view>

#include "agent/api/player/assets.h"

namespace orvane::api::player {

namespace {

// The original query is kept across the redirect; for example "/player?id=4" goes to
// "/player/?id=4".
void redirect(ResponseWriter& w, const Request& req, std::string location) {
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  w.Header().set("Location", location);
  w.WriteHeader(301);
}

}  // namespace

Handler NewPlayerHandler() {
  return [](ResponseWriter& w, Request& req) {
    std::string_view rest(req.path);
    if (!rest.starts_with(kPathPrefix)) return WriteError(w, "404 page not found", 404);
    rest.remove_prefix(kPathPrefix.size());
    // "/playerx" is not below the prefix; "/player" is the folder itself.
    if (!rest.empty() && !rest.starts_with('/')) return WriteError(w, "404 page not found", 404);
    // "/player/" itself gives rest "/", which FindPlayerAsset maps to index.html, so it is served
    // rather than redirected.
    if (rest.empty() || rest == "/index.html") return redirect(w, req, std::string(kPathPrefix) + "/");
    const auto asset = FindPlayerAsset(rest);
    if (!asset) return WriteError(w, "404 page not found", 404);
    w.Header().set("Content-Type", std::string(asset->contentType));
    // The files change with the agent's version; browsers must ask again.
    w.Header().set("Cache-Control", "no-cache");
    w.Header().set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(200);
    // HEAD gets the same status and headers as GET, but no body.
    if (req.method != "HEAD") w.Write(asset->content);
  };
}

void MountPlayer(Router& router) { router.HandlePrefix({}, std::string(kPathPrefix), NewPlayerHandler()); }

}  // namespace orvane::api::player
