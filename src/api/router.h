#pragma once

// Our router: exact paths with variables ("/cache/{id:[0-9a-z-]+}/"), path
// prefixes, method matching (404 for an unknown path, 405 for a known path
// with another method), 301 redirects to the clean form of a path and, when
// strict slashes are on, to a route's registered trailing-slash form, and
// middleware around every matched route.

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "api/server.h"

namespace orvane::api {

struct RouterOptions {
  // Redirect "/x/" to a registered "/x" and the other way round.
  bool strictSlash = true;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  explicit Router(RouterOptions options = {});

  // A route for the methods given (none: any method) on the path template.
  // Variables are "{name}" (one path element) or "{name:regex}". Fails when a
  // pattern does not compile or the braces do not balance.
  Status Handle(std::vector<std::string> methods, const std::string& pathTemplate, Handler handler);
  Status HandleFunc(const std::string& method, const std::string& pathTemplate, Handler handler) {
    return Handle({method}, pathTemplate, std::move(handler));
  }
  // Every path that begins with the prefix, for the methods given (none: any).
  void HandlePrefix(std::vector<std::string> methods, const std::string& prefix, Handler handler);

  // Middleware wraps each matched route's handler, the first added outermost.
  // Requests answered 404, 405 or with a clean-path redirect do not pass it.
  void Use(Middleware middleware);

  void SetNotFoundHandler(Handler handler);
  void SetMethodNotAllowedHandler(Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& req) const;
  // A handler that serves through this router (keeps it alive).
  Handler AsHandler();

 private:
  struct Route {
    std::vector<std::string> methods;
    bool prefix = false;
    std::string pathTemplate;
    std::regex pattern;
    // The template's text before its first variable: a path that does not
    // begin with it cannot match, and a template without variables is
    // matched by comparing text alone (with its optional trailing slash).
    std::string literal;
    bool hasVars = false;
    bool optionalSlash = false;
    std::vector<std::pair<std::string, size_t>> vars;  // name and capture group
    bool endSlash = false;
    Handler handler;
  };

  bool methodMatches(const Route& route, const std::string& method) const;
  static bool pathMatches(const Route& route, const std::string& path, std::smatch& m);

  RouterOptions options_;
  // Set up before serving starts and read-only afterwards.
  std::vector<Route> routes_;
  std::vector<Middleware> middlewares_;
  Handler notFound_;
  Handler methodNotAllowed_;
};

std::shared_ptr<Router> NewRouter(RouterOptions options = {});

// The clean form of a request path: one leading "/", no repeated slashes, no
// "." or ".." elements, the trailing slash kept.
std::string CleanPath(const std::string& path);

}  // namespace orvane::api
