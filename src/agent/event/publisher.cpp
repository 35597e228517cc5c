/*
 * Stores submitted events in the database and, from a background thread, sends them to the
 * management server in batches. Submit trims and lower-cases the name, checks it, trims and caps
 * the message, fills in a default source, stamps the time in milliseconds and inserts the event.
 * Start runs only once: it keeps the client and starts a thread that, on each tick, reads a batch,
 * sends it with retries, and deletes it only after it has been sent. The destructor cancels ctx_
 * first, so that a wait inside a send ends, then stops the ticker and joins the thread.
 */
#include "agent/event/publisher.h"

#include <fmt/format.h>
#include <pthread.h>

#include <mutex>
#include <thread>

#include "common/concurrency.h"
#include "common/logger.h"

namespace orvane::event {
namespace {

constexpr std::string_view kTag = "EventPublisher";
constexpr std::string_view kBadName = "Rejecting event with bad name";
constexpr std::string_view kWriteFailed = "Failed to write the event to the db";
constexpr std::string_view kCycleFailed = "Event publish cycle failed: unable to publish events to the server";

// The six characters that std::isspace accepts in the C locale, tested without any locale lookup.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Only lower-case ASCII letters and digits, so a name must be lower-cased before IsValidEventName
// sees it, as Submit does.
bool nameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A record type whose check accepts a document only when Event::FromJson can decode it.
db::RecordType eventType() {
  return [](const json::Json& value) -> Status {
    auto e = Event::FromJson(value);
    if (!e) return Fail(e.error());
    return {};
  };
}

class publisher final : public Publisher {
 public:
  publisher(std::shared_ptr<db::Database> db, PublisherOptions options)
      : db_(std::move(db)), options_(options), ticker_(options.interval) {}

  // Cancelling ctx_ ends a pause in publishEvents or a poll in callOnce. Stopping the ticker then
  // ends the loop, so the join returns. If Start was never called there is no thread to join.
  ~publisher() override {
    ctx_->Cancel();
    ticker_.Stop();
    if (cycleTask_.joinable()) cycleTask_.join();
  }

  void Start(std::shared_ptr<orvanenet::Caller> client) override {
    // A later Start returns without replacing client_, and its client is dropped.
    std::call_once(started_, [&] {
      client_ = std::move(client);
      ticker_.Reset(options_.interval);  // the first tick one interval after Start
      cycleTask_ = std::jthread([this] {
        pthread_setname_np(pthread_self(), "EventPublish");
        while (ticker_.Wait()) {
          const auto tick = std::chrono::system_clock::now();
          // A failed cycle is only logged, and its events stay stored for the next tick.
          if (auto s = cycle(tick); !s) logger::Warningf(kTag, kCycleFailed, {{"error", s.error().message}});
        }
      });
    });
  }

  Status Submit(const std::string& name, const std::string& message, const std::string& source,
                const Severity& severity) override {
    // " Disk-Full " becomes "disk-full" and passes; the warning logs the name as it was given.
    std::string n = trimSpace(name);
    for (char& c : n) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!IsValidEventName(n)) {
      logger::Warningf(kTag, kBadName, {{"name", name}});
      // A rejected name reports success, so callers cannot tell it was dropped.
      return {};
    }
    std::string msg = trimSpace(message);
    if (msg.size() > kMaxMessageBytes) msg.resize(kMaxMessageBytes);  // bytes, even inside a character
    std::string src = trimSpace(source);
    // An empty or all-space source becomes kDefaultSource.
    if (src.empty()) src = kDefaultSource;
    // The time is in milliseconds since the system clock's epoch.
    Event e{std::move(n), std::move(src), severity, std::move(msg),
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count()};
    auto doc = json::Json(e.ToJson());
    if (auto r = db_->Insert({doc}); !r) {
      logger::Warningf(kTag, kWriteFailed, {{"error", r.error().message}, {"event", doc}});
      return Fail(fmt::format("{}: {}", kWriteFailed, r.error().message), r.error().kind);
    }
    return {};
  }

  // One batch: read, send, and only then delete. A failed batch stays stored
  // under its ids for the next cycle.
  Status cycle(std::chrono::system_clock::time_point tick) {
    auto read = db_->Some(eventType(), options_.batchSize);
    if (!read.ok()) return Fail(read.status.error());
    json::OrderedJson events = json::OrderedJson::array();
    std::vector<std::string> ids;
    ids.reserve(read.records.size());
    for (const auto& r : read.records) {
      auto e = Event::FromJson(r.Document);
      // One record that does not decode ends the cycle before anything is sent or deleted.
      if (!e) return Fail(e.error());
      events.push_back(e->ToJson());
      ids.push_back(r.Id);
    }
    // The server gets the tick time in whole seconds, not the times of the events.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count();
    if (auto s = publishEvents(seconds, std::move(events)); !s) return s;
    // If the delete fails, the batch stays stored and is sent again on the next cycle.
    return db_->Delete(ids);
  }

  Status publishEvents(int64_t time, json::OrderedJson events) {
    // OrderedJson keeps "time" ahead of "customEvents" in the body.
    auto body = json::Marshal(json::OrderedJson{{"time", time}, {"customEvents", std::move(events)}});
    if (!body) return Fail(body.error());
    // If attempts is zero or less, the loop never runs and "no attempt made" is returned.
    Error last("no attempt made");
    for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
      auto outcome = callOnce(*body);
      if (outcome) return {};
      last = outcome.error();
      // The pause comes after every failure, the last one too. With the defaults that means up to
      // three calls and 30 s of pauses. A cancelled context ends the retries at once.
      if (ctx_->WaitFor(options_.retryPause)) return Fail(ctx_->Err(), Error::Kind::Closed);
    }
    return Fail(last);
  }

  // Waits, without a limit of its own, for the reply or the error; the
  // session's own time limit bounds the wait.
  Status callOnce(const std::string& body) {
    // Without a client, or when Call gives null, the result is a Network error and nothing is
    // sent.
    auto reply = client_ ? client_->Call(std::string(kPublishRoute), body) : nullptr;
    if (!reply) return Fail("Server connection is not ready", Error::Kind::Network);
    while (!ctx_->Done()) {
      // Polling every 200 ms lets a cancel be seen within about that long.
      auto v = reply->ReceiveFor(std::chrono::milliseconds(200));
      if (v) {
        if (v->has_value()) return {};
        return Fail(v->error());
      }
      if (reply->Closed()) return {};  // closed without a value counts as a reply
    }
    // The loop ends here only when ctx_ has been cancelled.
    return Fail(ctx_->Err(), Error::Kind::Closed);
  }

 private:
  const std::shared_ptr<db::Database> db_;
  const PublisherOptions options_;
  std::shared_ptr<orvanenet::Caller> client_;  // set once by Start, before the cycle task runs
  std::once_flag started_;
  Ticker ticker_;
  std::shared_ptr<Context> ctx_ = Context::Background()->WithCancel();  // ends waits at destruction
  std::jthread cycleTask_;
};

}  // namespace

// "ab" fails on its length, "-ab" fails on its first character, and "disk-full" and "a--b" both
// pass.
bool IsValidEventName(std::string_view name) {
  if (name.size() < 3 || name.size() > 64) return false;
  if (!nameChar(name.front()) || !nameChar(name.back())) return false;
  for (char c : name) {
    if (!nameChar(c) && c != '-') return false;
  }
  return true;
}

std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<db::Database> db, PublisherOptions options) {
  return std::make_shared<publisher>(std::move(db), options);
}

// Submit's error is discarded; a store failure is only logged.
EventFunc NewEventFunc(std::shared_ptr<Publisher> publisher) {
  return [publisher](const std::string& name, const std::string& message, const Severity& severity) {
    (void)publisher->Submit(name, message, std::string(kDefaultSource), severity);
  };
}

EventFn NewEventFn(std::shared_ptr<Publisher> publisher) {
  return [publisher](const std::string& name, const std::string& message, const std::string& source,
                     const Severity& severity) { (void)publisher->Submit(name, message, source, severity); };
}

}  // namespace orvane::event
