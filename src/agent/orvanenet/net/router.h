#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/concurrency.h"
#include "common/error.h"

namespace orvane::orvanenet::net {

using Chunks = Channel<std::string>;
using ChunkQueue = std::shared_ptr<Chunks>;
using ErrQueue = std::shared_ptr<Channel<Error>>;

// A remote command: given the session context (with the modules in it) and the
// request body, it returns a queue of reply chunks that it closes when done.
using SessionHandlerFunc = std::function<Result<ChunkQueue>(std::shared_ptr<Context>, std::string body)>;

// Keys under which handlers find the agent's modules in their context.
inline constexpr std::string_view kRegistratorKey = "registrator";
inline constexpr std::string_view kStatusCollectorKey = "status_collector";
inline constexpr std::string_view kParameterManagerKey = "parameter_manager";
inline constexpr std::string_view kStatsMonitorKey = "stats_monitor";
inline constexpr std::string_view kUpdaterKey = "updater";
inline constexpr std::string_view kFlagsKey = "flags";

// Modules handed to handlers, as (key, std::shared_ptr<Module>) in the order
// in which they are added to every session context.
using ModuleList = std::vector<std::pair<std::string, std::any>>;

// Exactly one of the two is present.
struct HandleResult {
  ChunkQueue reply;
  ErrQueue err;
};

// A handler's reply queue with the one chunk in it, already closed.
ChunkQueue SingleChunk(std::string chunk);
// An empty, closed reply queue.
ChunkQueue EmptyReply();

class Router {
 public:
  virtual ~Router() = default;
  virtual void Register(const std::string& route, SessionHandlerFunc handler) = 0;
  virtual std::map<std::string, SessionHandlerFunc> Routes() = 0;
  // Gathers the body from `in`, runs the route's handler on its own task and
  // waits for it no longer than the session context lives.
  virtual HandleResult Handle(std::shared_ptr<Context> ctx, ChunkQueue in) = 0;
};

std::shared_ptr<Router> NewRouter(ModuleList modules);

// Session id and route, stored in a session context under private keys.
std::shared_ptr<Context> NewSessionContext(std::shared_ptr<Context> parent, const std::string& id,
                                           const std::string& route);
std::optional<std::string> GetSessionId(const Context& ctx);
std::optional<std::string> GetSessionRoute(const Context& ctx);

// Outcome of waiting on a channel for as long as a context lives.
enum class WaitOutcome { Item, Closed, Done };

template <typename T>
WaitOutcome ReceiveWhileAlive(Channel<T>& ch, const Context& ctx, std::optional<T>& out) {
  for (;;) {
    if (auto deadline = ctx.Deadline()) {
      auto left = *deadline - SteadyClock::now();
      out = ch.ReceiveFor(left > SteadyClock::duration::zero() ? left : SteadyClock::duration::zero());
    } else {
      // Without a deadline only a cancel ends the context; look again now and then.
      out = ch.ReceiveFor(std::chrono::milliseconds(100));
    }
    if (out) return WaitOutcome::Item;
    if (ch.Closed() && ch.Size() == 0) return WaitOutcome::Closed;
    if (ctx.Done()) return WaitOutcome::Done;
  }
}

// Runs fn on a new detached thread with the given name (at most 15 characters).
// False when the system refused to make the thread.
bool Go(const char* name, std::function<void()> fn);

}  // namespace orvane::orvanenet::net
