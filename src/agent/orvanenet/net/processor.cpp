/*
 * Tracks the open exchanges of one connection by id and turns each received packet into work. A
 * packet whose session is known feeds that session; one with a route opens a server session whose
 * handler runs on its own task; the agent's own calls open sessions and wait for the matching
 * reply. Both kinds share one session map, so the open-session limit counts calls and server
 * requests together. Every path ends in finish, which drops the session from the map only if it is
 * still the one stored under that id, and then cancels its context.
 */
#include "agent/orvanenet/net/processor.h"

#include "agent/orvanenet/net/transport.h"
#include "common/logger.h"
#include "common/uuid.h"

namespace orvane::orvanenet::net {

namespace {

constexpr std::string_view kTag = "OrvaneNetProcessor";

// Map from session id to session behind a reader/writer lock; Add overwrites an existing entry
// with the same id.
class sessionManager final : public SessionManager {
 public:
  void Add(SessionPtr s) override {
    std::unique_lock l(mu_);
    sessions_[s->Id] = std::move(s);
  }
  SessionPtr Get(const std::string& id) override {
    std::shared_lock l(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  void Remove(const std::string& id) override {
    std::unique_lock l(mu_);
    sessions_.erase(id);
  }
  size_t Size() override {
    std::shared_lock l(mu_);
    return sessions_.size();
  }

 private:
  std::shared_mutex mu_;  // guards sessions_
  std::map<std::string, SessionPtr> sessions_;
};

class messageProcessor final : public MessageProcessor, public std::enable_shared_from_this<messageProcessor> {
 public:
  messageProcessor(std::shared_ptr<Framer> framer, std::shared_ptr<Router> router,
                   std::shared_ptr<SessionManager> sessions, ProcessorOptions options)
      : framer_(std::move(framer)), router_(std::move(router)), sessions_(std::move(sessions)), options_(options) {}

  // Runs on the reader's thread, so it only hands the body to a one-item channel and starts a
  // task; the handler itself runs elsewhere.
  void Process(packet::Packet pkt) override {
    if (auto s = sessions_->Get(pkt.session())) {
      // The reply to one of our calls, or a further packet for an open server
      // session: only the first body of a session is taken.
      s->In->TrySend(std::move(*pkt.mutable_body()));
      s->In->Close();
      return;
    }
    // An unknown session without a route is neither a reply nor a request, so it is dropped
    // without an answer.
    if (pkt.route().empty()) return;

    // The limit counts every entry in the map, calls included: with the default of 1024, a request
    // arriving while 1024 sessions are open is dropped unanswered.
    if (sessions_->Size() >= options_.maxOpenSessions) {
      logger::Warningf(kTag, "Too many open sessions, request dropped",
                       {{"sid", pkt.session()}, {"route", pkt.route()}});
      return;
    }
    auto s = NewSession(pkt.session(), pkt.route(), options_.sessionTimeout);
    sessions_->Add(s);
    // The body goes in and the queue is closed at once, so the router's gathering loop sees one
    // chunk and then the end.
    s->In->TrySend(std::move(*pkt.mutable_body()));
    s->In->Close();
    // The body now lives in the session; the packet is kept for its session, route and other
    // fields, which error replies reuse.
    pkt.clear_body();
    auto self = shared_from_this();
    if (!Go("orvanenet-req", [self, s, pkt = std::move(pkt)]() mutable { self->processRequest(std::move(pkt), s); })) {
      logger::Warningf(kTag, "Unable to start a session task", {{"sid", s->Id}});
      // Without a task no reply is sent; finish only releases the session.
      finish(s);
    }
  }

  // The session is stored before the request is sent, so a reply that arrives quickly already
  // finds it. The returned channel holds at most one result and is closed when the call ends.
  CallReply Call(const std::string& route, std::string body) override {
    auto reply = std::make_shared<Channel<Result<std::string>>>(1);
    std::string id = uuid::NewV4();
    auto s = NewSession(id, route, options_.sessionTimeout);
    sessions_->Add(s);
    auto self = shared_from_this();
    bool started = Go("orvanenet-call", [self, s, reply, body = std::move(body)]() mutable {
      self->callTask(s, reply, std::move(body));
    });
    // If no thread can be made the caller still gets an answer: a failure result, then a closed
    // channel.
    if (!started) {
      finish(s);
      reply->TrySend(Fail("unable to start the call task"));
      reply->Close();
    }
    return reply;
  }

 private:
  // Context state is checked first, so a handler failure caused by the timeout or a cancel is
  // reported as INTERNAL_ERROR with the context's error rather than as ERROR.
  void processRequest(packet::Packet received, const SessionPtr& s) {
    packet::Packet reply;
    reply.set_session(s->Id);

    HandleResult handled = router_->Handle(s->Ctx, s->In);
    if (s->Ctx->Done()) {
      std::string err = s->Ctx->Err();
      finish(s);
      writeErr(received, packet::INTERNAL_ERROR, err);
    } else if (handled.err) {
      std::string text = "unknown error";
      if (auto e = handled.err->Receive()) text = e->message;
      logger::Warningf(kTag, "OrvaneNet session handler error", {{"sid", s->Id}, {"error", text}});
      finish(s);
      writeErr(received, packet::ERROR, text);
    } else {
      std::string body;
      // The reply goes out as one packet: chunks are joined until the handler closes its queue,
      // and running out of session time first turns into an error reply instead.
      for (;;) {
        std::optional<std::string> chunk;
        auto got = ReceiveWhileAlive(*handled.reply, *s->Ctx, chunk);
        if (got == WaitOutcome::Item) {
          body += *chunk;
          continue;
        }
        std::string err = got == WaitOutcome::Closed ? "" : s->Ctx->Err();
        // The session leaves the map before the reply is written, so a packet with the same id
        // arriving after the answer opens a new session.
        finish(s);
        if (got == WaitOutcome::Closed) {
          // The reply packet carries only session, status and body, not the route.
          reply.set_status(packet::OK);
          reply.set_body(std::move(body));
          (void)framer_->Send(reply);
        } else {
          writeErr(received, packet::INTERNAL_ERROR, err);
        }
        break;
      }
    }
  }

  void callTask(const SessionPtr& s, const std::shared_ptr<Channel<Result<std::string>>>& reply, std::string body) {
    packet::Packet req;
    req.set_session(s->Id);
    req.set_route(s->Route);
    req.set_body(std::move(body));
    std::optional<Result<std::string>> outcome;
    if (auto st = framer_->Send(req); !st) {
      outcome = Fail(st.error());
    } else {
      std::optional<std::string> chunk;
      // A closed input queue with nothing in it leaves outcome empty, so the caller sees the
      // channel close without any result.
      auto got = ReceiveWhileAlive(*s->In, *s->Ctx, chunk);
      if (got == WaitOutcome::Item) {
        outcome = std::move(*chunk);
      } else if (got == WaitOutcome::Done) {
        // Running out of session time is reported as a timeout with the context's error text.
        outcome = Fail(s->Ctx->Err(), Error::Kind::Timeout);
      }
    }
    // The session is gone before the caller hears of it, so a packet with the
    // same id that follows is a new request rather than a stray one.
    finish(s);
    if (outcome) reply->TrySend(std::move(*outcome));
    reply->Close();
  }

  // Error reply built from the received packet, so it keeps the request's
  // route and unknown fields.
  void writeErr(packet::Packet& received, packet::PacketStatus status, const std::string& text) {
    received.set_status(status);
    received.set_body(text);
    (void)framer_->Send(received);
  }

  void finish(const SessionPtr& s) {
    // Only the session passed in is removed: if Add has since stored another session under the
    // same id, that one stays.
    if (sessions_->Get(s->Id) == s) sessions_->Remove(s->Id);
    s->Cancel();
  }

  std::shared_ptr<Framer> framer_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<SessionManager> sessions_;
  ProcessorOptions options_;
};

}  // namespace

// Marks the session closed and cancels its context before closing the channels; the error, if any,
// is queued before Err is closed so a reader can still receive it.
void Session::CloseWithError(std::optional<Error> err) {
  Closed = true;
  Cancel();
  if (err) Err->TrySend(std::move(*err));
  Err->Close();
  Out->Close();
  In->Close();
}

SessionPtr NewSession(const std::string& id, const std::string& route, std::chrono::nanoseconds limit) {
  auto s = std::make_shared<Session>();
  s->Id = id;
  s->Route = route;
  s->In = std::make_shared<Chunks>(1);
  s->Out = std::make_shared<Chunks>(1);
  s->Err = std::make_shared<Channel<Error>>(1);
  // The timeout starts now, at creation, and covers the whole exchange; Cancel ends the timed
  // context from which Ctx, carrying the id and route, is derived.
  auto timed = Context::Background()->WithTimeout(limit);
  s->Ctx = NewSessionContext(timed, id, route);
  s->Cancel = [timed] { timed->Cancel(); };
  return s;
}

std::shared_ptr<SessionManager> NewSessionManager() { return std::make_shared<sessionManager>(); }

std::shared_ptr<MessageProcessor> NewProcessor(std::shared_ptr<Framer> framer, std::shared_ptr<Router> router,
                                               std::shared_ptr<SessionManager> sessions, ProcessorOptions options) {
  return std::make_shared<messageProcessor>(std::move(framer), std::move(router), std::move(sessions), options);
}

}  // namespace orvane::orvanenet::net

