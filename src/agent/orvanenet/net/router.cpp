/*
 * Holds the route table and runs one remote command per session. Handle adds the modules to the
 * session context, reads the session id and route back from it, gathers the request body from the
 * input queue, and runs the registered handler on a detached thread, waiting no longer than the
 * context lives. Errors come back as a closed one-item error queue instead of a reply. The session
 * keys, the reply helpers and Go, which starts every task in this code, also live here.
 */
#include "agent/orvanenet/net/router.h"

#include <pthread.h>

#include <shared_mutex>
#include <system_error>
#include <thread>

#include "common/logger.h"

namespace orvane::orvanenet::net {

namespace {

// No route or module key can hold a NUL byte, so these never collide with them.
const std::string kSessionIdKey("\0orvanenet.sid", 14);
// The lengths are given because the literals begin with a NUL; built from the literal alone, each
// string would end at its first character.
const std::string kSessionRouteKey("\0orvanenet.route", 16);

constexpr std::string_view kTag = "Router";

class router final : public Router {
 public:
  explicit router(ModuleList modules) : modules_(std::move(modules)) {}

  // Replaces any handler already on the route. It waits while any Handle holds the shared lock,
  // which lasts until that handler's result arrives or the session ends.
  void Register(const std::string& route, SessionHandlerFunc handler) override {
    std::unique_lock l(lock_);
    routes_[route] = std::move(handler);
  }

  // Returns a copy, so callers can iterate it without holding the lock.
  std::map<std::string, SessionHandlerFunc> Routes() override {
    std::shared_lock l(lock_);
    return routes_;
  }

  HandleResult Handle(std::shared_ptr<Context> ctx, ChunkQueue in) override {
    auto errs = std::make_shared<Channel<Error>>(1);
    // Every failure leaves exactly one error in a closed queue and no reply, keeping
    // HandleResult's rule.
    auto fail = [&](std::string text) {
      errs->TrySend(Error(std::move(text)));
      errs->Close();
      return HandleResult{nullptr, errs};
    };

    ctx = updateContext(std::move(ctx));
    auto sid = GetSessionId(*ctx);
    if (!sid) return fail("Invalid session: No session id");
    auto route = GetSessionRoute(*ctx);
    if (!route) return fail("Invalid session: No target route. sid=" + *sid);

    std::shared_lock l(lock_);
    auto it = routes_.find(*route);
    if (it == routes_.end()) {
      logger::Warningf(kTag, "No handler found", {{"sid", *sid}, {"route", *route}});
      return fail("Unknown route " + *route);
    }

    // Chunks are joined until the input queue is closed; if the session ends first, the handler is
    // never started.
    std::string body;
    for (;;) {
      std::optional<std::string> chunk;
      auto got = ReceiveWhileAlive(*in, *ctx, chunk);
      if (got == WaitOutcome::Item) {
        body += *chunk;
        continue;
      }
      if (got == WaitOutcome::Done) return fail(ctx->Err());
      break;
    }

    using Outcome = Result<ChunkQueue>;
    auto results = std::make_shared<Channel<Outcome>>(1);
    // The handler is copied into the task and the result queue holds one item, so a handler that
    // finishes after Handle has given up still completes and its result is left unread. An
    // exception becomes a failure result.
    bool started = Go("orvanenet-hdlr", [handler = it->second, ctx, results, body = std::move(body)]() mutable {
      Outcome out = Fail("handler failed");
      try {
        out = handler(ctx, std::move(body));
      } catch (const std::exception& e) {
        out = Fail(e.what());
      }
      results->TrySend(std::move(out));
    });
    if (!started) return fail("unable to start the handler");

    std::optional<Outcome> out;
    // On timeout or cancel Handle returns while the handler may still be running.
    if (ReceiveWhileAlive(*results, *ctx, out) != WaitOutcome::Item) return fail(ctx->Err());
    if (!*out) return fail(out->error().message);
    ChunkQueue reply = std::move(**out);
    // A handler that returns no queue is treated as an empty reply.
    if (!reply) reply = EmptyReply();
    return HandleResult{reply, nullptr};
  }

 private:
  std::shared_ptr<Context> updateContext(std::shared_ptr<Context> ctx) const {
    // Each key wraps the context once more, in list order.
    for (const auto& [key, module] : modules_) ctx = ctx->WithValue(key, module);
    return ctx;
  }

  std::shared_mutex lock_;  // guards routes_
  const ModuleList modules_;
  std::map<std::string, SessionHandlerFunc> routes_;
};

}  // namespace

ChunkQueue SingleChunk(std::string chunk) {
  auto q = std::make_shared<Chunks>(1);
  q->TrySend(std::move(chunk));
  q->Close();
  return q;
}

ChunkQueue EmptyReply() {
  auto q = std::make_shared<Chunks>(1);
  q->Close();
  return q;
}

std::shared_ptr<Router> NewRouter(ModuleList modules) { return std::make_shared<router>(std::move(modules)); }

std::shared_ptr<Context> NewSessionContext(std::shared_ptr<Context> parent, const std::string& id,
                                           const std::string& route) {
  return parent->WithValue(kSessionIdKey, id)->WithValue(kSessionRouteKey, route);
}

std::optional<std::string> GetSessionId(const Context& ctx) {
  if (auto v = ctx.ValueAs<std::string>(kSessionIdKey)) return *v;
  return std::nullopt;
}

std::optional<std::string> GetSessionRoute(const Context& ctx) {
  if (auto v = ctx.ValueAs<std::string>(kSessionRouteKey)) return *v;
  return std::nullopt;
}

// Thread creation throws std::system_error when the system refuses, which becomes false. The
// thread is detached, so nothing joins it, and fn must keep alive whatever it uses.
bool Go(const char* name, std::function<void()> fn) {
  try {
    std::thread t([name, fn = std::move(fn)]() mutable {
      pthread_setname_np(pthread_self(), name);
      fn();
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace orvane::orvanenet::net
