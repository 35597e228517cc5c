/*
 * Compiles each path template into an anchored regex with one capture group per variable and keeps
 * routes in registration order. ServeHTTP first redirects unclean paths, then takes the first
 * route whose path and method both match; prefix routes match by plain string prefix. A path match
 * with the wrong method only marks a mismatch so that a later route can still win, and after the
 * loop that mark chooses between the 405 and 404 handlers. Middleware wraps the chosen handler
 * anew on every request.
 */
#include "api/router.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/paths.h"

namespace orvane::api {
namespace {

// Puts a backslash before each regex special character, so literal template text such as "/a.b"
// matches a real dot and not any character.
std::string escapeRegex(std::string_view literal) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The raw (still percent-encoded) path part of a request target.
std::string_view rawPathOf(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Sets only the Location header and status 301; the body stays empty.
void redirect(ResponseWriter& w, const std::string& location) {
  w.Header().set(boost::beast::http::field::location, location);
  w.WriteHeader(301);
}

}  // namespace

std::string CleanPath(const std::string& path) {
  // An empty path becomes the root.
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? path : "/" + path;
  std::string clean = paths::Clean(p);
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

Router::Router(RouterOptions options) : options_(options) {
  // The default 404 answer has a plain-text body; the default 405 answer has a status and no body.
  notFound_ = [](ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); };
  methodNotAllowed_ = [](ResponseWriter& w, Request&) { w.WriteHeader(405); };
}

Status Router::Handle(std::vector<std::string> methods, const std::string& pathTemplate, Handler handler) {
  Route route;
  route.methods = std::move(methods);
  route.pathTemplate = pathTemplate;
  route.handler = std::move(handler);
  std::string tpl = pathTemplate;
  // The size check keeps the root template "/" from counting as a trailing-slash template. With
  // strict slashes "/x/" is compiled as "/x" plus an optional slash, so "/x" and "/x/" both match
  // and ServeHTTP redirects to the registered form.
  if (tpl.size() > 1 && tpl.back() == '/') {
    route.endSlash = true;
    if (options_.strictSlash) tpl.pop_back();
  }
  std::string pattern = "^";
  size_t group = 1;
  size_t i = 0;
  while (i < tpl.size()) {
    const size_t open = tpl.find('{', i);
    if (open == std::string::npos) {
      // A closing brace with no opening brace left in the rest of the template.
      if (tpl.find('}', i) != std::string::npos) return Fail("unbalanced braces in " + pathTemplate, Error::Kind::Invalid);
      pattern += escapeRegex(std::string_view(tpl).substr(i));
      break;
    }
    pattern += escapeRegex(std::string_view(tpl).substr(i, open - i));
    // Counting depth lets a variable's regex hold braces: in "{id:[0-9]{3}}" the inner "{" raises
    // depth to 2, its "}" lowers it to 1, and the last "}" brings it to 0 and ends the variable.
    int depth = 0;
    size_t close = open;
    for (; close < tpl.size(); ++close) {
      if (tpl[close] == '{') ++depth;
      if (tpl[close] == '}' && --depth == 0) break;
    }
    if (close >= tpl.size()) return Fail("unbalanced braces in " + pathTemplate, Error::Kind::Invalid);
    const std::string inner = tpl.substr(open + 1, close - open - 1);
    // Only the first colon separates the name; any later colons belong to the regex.
    const auto colon = inner.find(':');
    const std::string name = inner.substr(0, colon);
    const std::string varPattern = colon == std::string::npos ? "[^/]+" : inner.substr(colon + 1);
    if (name.empty() || varPattern.empty()) return Fail("empty variable in " + pathTemplate, Error::Kind::Invalid);
    // mark_count counts the groups inside the variable's own regex, so the next variable's group
    // index skips them: in "/{a:(x|y)}/{b}", a is group 1, its inner group is 2, and b is group 3.
    size_t marks = 0;
    try {
      marks = std::regex(varPattern).mark_count();
    } catch (const std::regex_error& e) {
      return Fail("bad pattern " + varPattern + ": " + e.what(), Error::Kind::Invalid);
    }
    route.vars.emplace_back(name, group);
    group += 1 + marks;
    pattern += "(" + varPattern + ")";
    i = close + 1;
  }
  // Under strict slashes every template except the root gets the optional slash; the root "/"
  // never sets endSlash and is left as "/".
  route.optionalSlash = options_.strictSlash && (route.endSlash || tpl != "/");
  if (route.optionalSlash) pattern += "/?";
  pattern += "$";
  route.hasVars = !route.vars.empty();
  // The raw, unescaped text before the first "{"; for a template without variables this is the
  // whole template, minus the trailing slash dropped under strict slashes.
  route.literal = tpl.substr(0, tpl.find('{'));
  try {
    route.pattern = std::regex(pattern);
  } catch (const std::regex_error& e) {
    return Fail("bad path template " + pathTemplate + ": " + e.what(), Error::Kind::Invalid);
  }
  routes_.push_back(std::move(route));
  return {};
}

// No regex is built and nothing is checked, so this cannot fail; pathTemplate holds the prefix,
// which ServeHTTP compares as plain text.
void Router::HandlePrefix(std::vector<std::string> methods, const std::string& prefix, Handler handler) {
  Route route;
  route.methods = std::move(methods);
  route.prefix = true;
  route.pathTemplate = prefix;
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }
void Router::SetNotFoundHandler(Handler handler) { notFound_ = std::move(handler); }
void Router::SetMethodNotAllowedHandler(Handler handler) { methodNotAllowed_ = std::move(handler); }

// A route without variables skips the regex: it matches the exact text, or that text plus one
// trailing slash when the slash is optional. In that case m is left untouched, which is harmless
// because such a route has no variables to read.
bool Router::pathMatches(const Route& route, const std::string& path, std::smatch& m) {
  if (!route.hasVars) {
    const std::string& t = route.literal;
    return path == t || (route.optionalSlash && path.size() == t.size() + 1 && path.back() == '/' &&
                         path.compare(0, t.size(), t) == 0);
  }
  return path.starts_with(route.literal) && std::regex_match(path, m, route.pattern);
}

bool Router::methodMatches(const Route& route, const std::string& method) const {
  // An empty method list matches every method.
  if (route.methods.empty()) return true;
  for (const auto& m : route.methods) {
    if (m == method) return true;
  }
  return false;
}

void Router::ServeHTTP(ResponseWriter& w, Request& req) const {
  // CONNECT is skipped because its target is a host and port, not a path to clean.
  if (req.method != "CONNECT") {
    const std::string clean = CleanPath(req.path);
    if (clean != req.path) {
      // The location is rebuilt from the original target with only its path replaced, so the query
      // string survives; if the target does not parse, the location is the clean path alone.
      auto parsed = boost::urls::parse_origin_form(req.target);
      std::string location = clean;
      if (parsed) {
        boost::urls::url u(*parsed);
        u.set_path(clean);
        location = std::string(u.buffer());
      }
      redirect(w, location);
      return;
    }
  }

  bool methodMismatch = false;
  for (const auto& route : routes_) {
    Handler handler;
    if (route.prefix) {
      // A starts-with test on the decoded path.
      if (req.path.rfind(route.pathTemplate, 0) != 0) continue;
      if (!methodMatches(route, req.method)) {
        methodMismatch = true;
        continue;
      }
      handler = route.handler;
    } else {
      std::smatch m;
      if (!pathMatches(route, req.path, m)) continue;
      if (!methodMatches(route, req.method)) {
        methodMismatch = true;
        continue;
      }
      // The captures go into req.vars even when a slash redirect answers instead of the route.
      for (const auto& [name, index] : route.vars) req.vars[name] = m[static_cast<int>(index)].str();
      const bool hasSlash = req.path.size() > 1 && req.path.back() == '/';
      // A route matched despite the wrong trailing slash, only possible through the optional "/?".
      // The location is built from the raw target so that percent-encoding is kept: for a "/x/"
      // route, "/x" goes to "/x/"; for a "/x" route, "/x//" loses every trailing slash and goes to
      // "/x".
      if (options_.strictSlash && route.pathTemplate != "/" && hasSlash != route.endSlash) {
        std::string rawPath(rawPathOf(req.target));
        if (route.endSlash) {
          rawPath += '/';
        } else {
          while (rawPath.size() > 1 && rawPath.back() == '/') rawPath.pop_back();
        }
        const std::string location = req.rawQuery.empty() ? rawPath : rawPath + "?" + req.rawQuery;
        handler = [location](ResponseWriter& rw, Request&) { redirect(rw, location); };
      } else {
        handler = route.handler;
      }
    }
    // Wrapping runs from the last middleware to the first, so the first one added ends up
    // outermost. Slash redirects pass through middleware too.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) handler = (*it)(std::move(handler));
    // Only the first matching route runs.
    handler(w, req);
    return;
  }
  Request& r = req;
  if (methodMismatch) {
    methodNotAllowed_(w, r);
  } else {
    notFound_(w, r);
  }
}

Handler Router::AsHandler() {
  // shared_from_this needs the router to be owned by a shared_ptr, as NewRouter makes it;
  // otherwise it throws std::bad_weak_ptr.
  auto self = shared_from_this();
  return [self](ResponseWriter& w, Request& req) { self->ServeHTTP(w, req); };
}

std::shared_ptr<Router> NewRouter(RouterOptions options) { return std::make_shared<Router>(options); }

}  // namespace orvane::api
