/*
 * Tests the event publisher against a store in a temporary directory. The cases cover Submit's
 * rules for names, messages and sources, the logging of store failures, batching of stored events
 * into calls on "/publish-events", retries after failed replies, and stored events surviving a
 * helper process killed mid-send. CaptureSink collects logger output so tests can find warnings by
 * their JSON "message", and FakeServer stands in for the network caller. FakeServer records each
 * route and parsed body and answers from a script. SetUp gives every test a fresh store and sink,
 * and stored() reads every stored document back as an Event.
 */
#include "agent/event/publisher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "test_support.h"

namespace orvane::event {
namespace {

using namespace std::chrono_literals;

// Keeps each logged line as written and parses it only when Lines is called; the mutex lets the
// logger write while a test reads.
class CaptureSink final : public logger::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<json::Json> Lines() {
    std::lock_guard l(mu_);
    std::vector<json::Json> out;
    for (const auto& s : lines_) out.push_back(json::Json::parse(s));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The server side of Call: answers from a script (error text, or "" for a
// reply, or "close" for a channel closed without a value), then replies.
class FakeServer final : public orvanenet::Caller {
 public:
  explicit FakeServer(std::deque<std::string> script = {}) : script_(std::move(script)) {}

  orvanenet::CallReply Call(const std::string& route, std::string body) override {
    // Tracks the peak number of overlapping Call invocations: compare_exchange_weak reloads seen
    // on failure, so the loop ends once maxInFlight_ holds now or more. For example, with two
    // overlapping calls now is 2 against a seen of 1, and the peak becomes 2.
    const int now = ++inFlight_;
    int seen = maxInFlight_.load();
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    // Stays empty once the script runs out, so every later call gets a "{}" reply.
    std::string step;
    {
      std::lock_guard l(mu_);
      routes_.push_back(route);
      bodies_.push_back(json::Json::parse(body));
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
    }
    // The reply is filled and closed before it is returned, so the publisher receives an already
    // settled channel.
    auto reply = std::make_shared<Channel<Result<std::string>>>(1);
    // The failed-batch test expects a reply closed without a value to count as delivered: the call
    // after it carries no events.
    if (step == "close") {
      reply->Close();
    } else if (!step.empty()) {
      reply->Send(Fail(step));
      reply->Close();
    } else {
      reply->Send(std::string("{}"));
      reply->Close();
    }
    // Decremented before returning, so inFlight_ measures only overlapping Call bodies, not
    // outstanding replies.
    --inFlight_;
    return reply;
  }

  size_t Calls() {
    std::lock_guard l(mu_);
    return bodies_.size();
  }
  json::Json Body(size_t i) {
    std::lock_guard l(mu_);
    return bodies_.at(i);
  }
  std::vector<std::string> Routes() {
    std::lock_guard l(mu_);
    return routes_;
  }
  int MaxInFlight() const { return maxInFlight_; }

 private:
  std::mutex mu_;
  std::deque<std::string> script_;
  std::vector<std::string> routes_;
  std::vector<json::Json> bodies_;
  std::atomic<int> inFlight_{0}, maxInFlight_{0};
};

class PublisherTest : public ::testing::Test {
 protected:
  // ConfigureSink routes logger output into sink_; an ASSERT failure here stops the test before
  // its body runs.
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    logger::ConfigureSink(sink_, dir_.file("agent.json"));
    auto s = db::New(dir_.path(), "events.db");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_ = *s;
  }

  std::vector<Event> stored() {
    std::vector<Event> out;
    for (const auto& r : store_->All(db::AnyDocument()).records) out.push_back(*Event::FromJson(r.Document));
    return out;
  }

  // A 10 ms interval and 1 ms retry pause let multi-cycle tests finish well inside WaitFor.
  PublisherOptions fast() {
    PublisherOptions o;
    o.interval = 10ms;
    o.retryPause = 1ms;
    return o;
  }

  testing::TempDir dir_;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<db::Database> store_;
};

// The seven rejected cases come first, so the i-th warning logged must name cases[i]. The table
// covers under three characters, edge hyphens, underscore, a control byte, non-ASCII bytes and 65
// characters, and it accepts trimming, lowercasing and exactly 64 characters. The control-byte
// literal is split in two because a hex escape would otherwise swallow the following "bc" as hex
// digits.
TEST_F(PublisherTest, SubmitNameRules) {
  auto p = NewPublisher(store_, fast());
  const std::pair<std::string, std::string> cases[] = {
      // given, stored ("" when rejected)
      {"ab", ""},
      {"-abc", ""},
      {"abc-", ""},
      {"ab_c", ""},
      {"a\x01" "bc", ""},
      {"caf\xc3\xa9", ""},
      {std::string(65, 'a'), ""},
      {"  AGENT-Restarted \t", "agent-restarted"},
      {"a-b", "a-b"},
      {"0-9", "0-9"},
      {std::string(64, 'z'), std::string(64, 'z')},
  };
  // A multiset would expose an event stored twice, which a set would hide.
  std::multiset<std::string> want;
  for (const auto& [given, name] : cases) {
    p->Submit(given, "m", "s", "info");
    if (!name.empty()) want.insert(name);
  }
  std::multiset<std::string> got;
  for (const auto& e : stored()) got.insert(e.name);
  EXPECT_EQ(got, want);

  size_t rejected = 0;
  for (const auto& line : sink_->Lines()) {
    if (line["message"] == "Rejecting event with bad name") {
      EXPECT_EQ(line["level"], "warn");
      EXPECT_EQ(line["tag"], "EventPublisher");
      EXPECT_EQ(line["extra"]["name"], cases[rejected].first);  // as given, untrimmed
      ++rejected;
    }
  }
  EXPECT_EQ(rejected, 7u);
}

// Checks that a message is trimmed and cut to 512 bytes, that an empty or blank source becomes
// "player", and that severity is stored unchecked.
TEST_F(PublisherTest, SubmitMessageAndSource) {
  auto p = NewPublisher(store_, fast());
  std::string euros;
  // 512 repetitions of a three-byte sequence give 1536 bytes; the cut at 512 keeps 170 × 3 = 510
  // whole bytes plus two stray ones.
  for (int i = 0; i < 512; ++i) euros += "\xe2\x82\xac";
  // Taken in milliseconds, the unit eventTime is compared in.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  p->Submit("long", "  " + std::string(600, 'x') + " ", "", "info");
  p->Submit("multi", euros, "  uas-app ", "warning");
  p->Submit("broken", "\xff\xfe bad utf8 \xc3", " ", "whatever");
  auto events = stored();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_GE(e.eventTime, before);
    if (e.name == "long") {
      EXPECT_EQ(e.message, std::string(512, 'x'));
      EXPECT_EQ(e.source, "player");
      EXPECT_EQ(e.severity, "info");
    } else if (e.name == "multi") {
      // Cut at byte 512: 170 whole characters and part of the 171st, which
      // the JSON encoder turns into replacement characters.
      EXPECT_EQ(e.message.substr(0, 510), euros.substr(0, 510));
      // Bytes 510 onward must not reproduce the full three-byte sequence, since only two of its
      // bytes survived the cut.
      EXPECT_NE(e.message.substr(510, 3), "\xe2\x82\xac");
      EXPECT_EQ(e.source, "uas-app");
    } else {
      EXPECT_EQ(e.name, "broken");
      EXPECT_EQ(e.source, "player");
      EXPECT_EQ(e.severity, "whatever");  // stored as given
    }
  }
}

TEST_F(PublisherTest, StoreFailureIsLogged) {
  auto p = NewPublisher(store_, fast());
  // Closing the store first makes the next write fail.
  ASSERT_TRUE(store_->Close().has_value());
  // The caller learns of the loss; a dropped bad name is no error.
  auto st = p->Submit("lost-event", "m", "", "critical");
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(st.error().message.rfind("Failed to write the event to the db: ", 0), 0u) << st.error().message;
  // A rejected name returns success and never reaches the store.
  EXPECT_TRUE(p->Submit("-bad-name", "m", "", "info").has_value());
  bool found = false;
  for (const auto& line : sink_->Lines()) {
    if (line["message"] == "Failed to write the event to the db") {
      found = true;
      EXPECT_EQ(line["level"], "warn");
      EXPECT_FALSE(line["extra"]["error"].get<std::string>().empty());
      EXPECT_EQ(line["extra"]["event"]["name"], "lost-event");
    }
  }
  EXPECT_TRUE(found);
}

// A cycle with nothing stored still calls the server, with an empty customEvents array and a
// "time" field in seconds.
TEST_F(PublisherTest, EmptyCycleStillSends) {
  auto server = std::make_shared<FakeServer>();
  auto p = NewPublisher(store_, fast());
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  p->Start(server);
  ASSERT_TRUE(testing::WaitFor([&] { return server->Calls() >= 1; }));
  auto body = server->Body(0);
  EXPECT_EQ(body["customEvents"], json::Json::array());
  EXPECT_GE(body["time"].get<int64_t>(), before);
  EXPECT_EQ(server->Routes()[0], "/publish-events");
}

// 2500 stored events must leave in cycles of 1000, 1000 and 500, then one empty call that shows
// the store is drained; 2500 distinct names prove no event was sent twice.
TEST_F(PublisherTest, BatchesOfAtMostOneThousand) {
  std::vector<json::Json> docs;
  for (int i = 0; i < 2500; ++i) {
    docs.push_back(json::Json(Event{"e-" + std::to_string(i), "player", "info", "m", i}.ToJson()));
  }
  ASSERT_TRUE(store_->Insert(docs).has_value());
  auto server = std::make_shared<FakeServer>();
  auto p = NewPublisher(store_, fast());
  p->Start(server);
  ASSERT_TRUE(testing::WaitFor([&] { return server->Calls() >= 4; }));
  std::set<std::string> names;
  const size_t sizes[] = {1000, 1000, 500, 0};
  for (size_t i = 0; i < 4; ++i) {
    auto events = server->Body(i)["customEvents"];
    EXPECT_EQ(events.size(), sizes[i]) << "call " << i;
    for (const auto& e : events) names.insert(e["name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), 2500u);  // each event sent once
  EXPECT_TRUE(stored().empty());
}

// The script makes attempts 0 to 2 fail and attempt 3 close without a value, so calls 0 to 3 carry
// both events and call 4 carries none. The cycle warning must name the last of the three errors.
TEST_F(PublisherTest, FailedBatchStaysStoredAndGoesOutLater) {
  // One cycle of three failed attempts, then a reply closed without a value.
  auto server = std::make_shared<FakeServer>(std::deque<std::string>{"Server connection is not ready",
                                                                     "send failed", "context deadline exceeded",
                                                                     "close"});
  auto p = NewPublisher(store_, fast());
  p->Submit("first-event", "one", "", "info");
  p->Submit("second-event", "two", "", "info");
  p->Start(server);
  ASSERT_TRUE(testing::WaitFor([&] { return server->Calls() >= 5; }));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(server->Body(i)["customEvents"].size(), 2u) << "call " << i;
  EXPECT_EQ(server->Body(4)["customEvents"].size(), 0u);  // delivered by the fourth call
  EXPECT_TRUE(stored().empty());
  // A peak of 1 shows retries never overlap.
  EXPECT_EQ(server->MaxInFlight(), 1);
  size_t warnings = 0;
  for (const auto& line : sink_->Lines()) {
    if (line["message"] == "Event publish cycle failed: unable to publish events to the server") {
      EXPECT_EQ(line["extra"]["error"], "context deadline exceeded");
      ++warnings;
    }
  }
  EXPECT_GE(warnings, 1u);
}

// The store survives a process killed while a batch is on its way: nothing
// was deleted before the server took it.
TEST_F(PublisherTest, KilledWhileSendingLosesNothing) {
  std::vector<json::Json> docs;
  for (int i = 0; i < 30; ++i) docs.push_back(json::Json(Event{"e-" + std::to_string(i), "player", "info", "m", i}.ToJson()));
  ASSERT_TRUE(store_->Insert(docs).has_value());
  // Closed before forking, so only the helper has the database open while it runs.
  ASSERT_TRUE(store_->Close().has_value());

  // The helper's stdout is redirected into this pipe so the parent learns when the send has begun.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    // _exit runs only if execl fails, and it skips atexit handlers and stdio flushing that the
    // forked copy of the test would otherwise run.
    execl(CRASH_HELPER, CRASH_HELPER, dir_.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its write end so read sees end-of-file if the helper dies without printing.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  // The helper prints before handing back a reply that is never answered, so SIGKILL lands while
  // the batch is outstanding.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  ASSERT_EQ(line, "sending 30");
  ASSERT_TRUE(WIFSIGNALED(status));

  // After reopening, all 30 events must still be stored, since nothing was deleted before a reply
  // arrived.
  auto reopened = db::New(dir_.path(), "events.db");
  ASSERT_TRUE(reopened.has_value());
  store_ = *reopened;
  EXPECT_EQ(stored().size(), 30u);
}

// NewEventFunc takes no source and stores "player"; NewEventFn passes its source through.
TEST_F(PublisherTest, EventFunctions) {
  auto p = NewPublisher(store_, fast());
  NewEventFunc(p)("agent-process-died", "exe: x, err: y", "warning");
  NewEventFn(p)("content-rendered", "http://x/y.mp4", "uas-app", "info");
  std::map<std::string, Event> byName;
  for (const auto& e : stored()) byName[e.name] = e;
  EXPECT_EQ(byName["agent-process-died"].source, "player");
  EXPECT_EQ(byName["agent-process-died"].severity, "warning");
  EXPECT_EQ(byName["content-rendered"].source, "uas-app");
  EXPECT_EQ(byName["content-rendered"].message, "http://x/y.mp4");
}

}  // namespace
}  // namespace orvane::event
