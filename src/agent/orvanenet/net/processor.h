#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "agent/orvanenet/caller.h"
#include "agent/orvanenet/net/router.h"
#include "agent/orvanenet/packet/codec.h"

namespace orvane::orvanenet::net {

inline constexpr std::chrono::seconds kSessionTimeout{60};
// Server sessions open at once beyond this are dropped: each holds a task, and
// a peer flooding requests must not exhaust threads or memory.
inline constexpr size_t kMaxOpenSessions = 1024;

class Framer;

// One request/response exchange over the connection.
struct Session {
  std::string Id;
  std::string Route;
  ChunkQueue In;
  ChunkQueue Out;
  ErrQueue Err;
  std::shared_ptr<Context> Ctx;
  std::function<void()> Cancel;
  std::atomic<bool> Closed{false};

  void CloseWithError(std::optional<Error> err);
};
using SessionPtr = std::shared_ptr<Session>;

SessionPtr NewSession(const std::string& id, const std::string& route, std::chrono::nanoseconds limit);

class SessionManager {
 public:
  virtual ~SessionManager() = default;
  virtual void Add(SessionPtr s) = 0;  // replaces a session with the same id
  virtual SessionPtr Get(const std::string& id) = 0;  // nullptr when unknown
  virtual void Remove(const std::string& id) = 0;
  virtual size_t Size() = 0;
};
std::shared_ptr<SessionManager> NewSessionManager();

// Dispatches received packets to sessions, runs the router for sessions the
// server opens and sends their replies; opens sessions for the agent's calls.
class MessageProcessor : public Caller {
 public:
  // Called by the connection's reader; never waits.
  virtual void Process(packet::Packet pkt) = 0;
};

struct ProcessorOptions {
  std::chrono::nanoseconds sessionTimeout = kSessionTimeout;
  size_t maxOpenSessions = kMaxOpenSessions;
};

std::shared_ptr<MessageProcessor> NewProcessor(std::shared_ptr<Framer> framer, std::shared_ptr<Router> router,
                                               std::shared_ptr<SessionManager> sessions,
                                               ProcessorOptions options = {});

}  // namespace orvane::orvanenet::net
