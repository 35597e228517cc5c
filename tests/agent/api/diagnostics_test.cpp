/*
 * Exercises the agent's diagnostics routes: text snapshots of this process, symbol lookup, the
 * rule that only loopback callers are answered, and the CPU profile's limits and one-at-a-time
 * lock. Parked threads give the snapshots a known function name to find, and one of them blocks
 * every signal.
 */
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstring>
#include <future>

#include "agent/api/duration.h"
#include "api_fixture.h"

namespace orvane::agentapi {
namespace {

using namespace std::chrono_literals;

// A thread parked in a function of a known name until released.
struct Parked {
  std::mutex mu;  // guards released
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> parked{false};
  std::thread thread;

  // Waits until the thread has set parked, then sleeps briefly so it is inside cv.wait when
  // snapshots are taken. Only an EXPECT guards the wait, so the test goes on even if it times out.
  explicit Parked(bool blockSignals) {
    thread = std::thread([this, blockSignals] { ParkedInTestFunction(blockSignals); });
    EXPECT_TRUE(testing::WaitFor([&] { return parked.load(); }));
    std::this_thread::sleep_for(50ms);  // let it reach the wait itself
  }
  // Sets released under the lock before notifying, so the waiter cannot miss the wake-up, then
  // joins.
  ~Parked() {
    {
      std::lock_guard l(mu);
      released = true;
    }
    cv.notify_all();
    thread.join();
  }
  // noinline keeps this name as a frame of its own in stack traces. With blockSignals every signal
  // is masked, so a stack request sent to this thread by signal gets no answer.
  __attribute__((noinline)) void ParkedInTestFunction(bool blockSignals) {
    if (blockSignals) {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
    }
    std::unique_lock l(mu);
    parked = true;
    cv.wait(l, [&] { return released; });
  }
};

TEST(Diagnostics, SnapshotsOfThisProcess) {
  ApiServer api;
  Parked parked(false);
  Parked deaf(true);
  struct Case {
    const char* target;
    std::vector<std::string> contains;
  };
  // /debug/stacks must list the parked thread by name and report the deaf one as not answering.
  // Every snapshot must also return within 10 s.
  const Case cases[] = {
      {"/debug/pprof", {"/debug/pprof/profile", "/debug/stacks"}},
      {"/debug/heap", {"in use: ", "VmRSS:", "<malloc version="}},
      {"/debug/stacks", {"ParkedInTestFunction", "no answer within", "agent_api_test"}},
      {"/debug/mutex", {"ParkedInTestFunction", "in futex"}},
      {"/debug/block", {"in futex", "context switches: voluntary "}},
      {"/debug/threadcreate", {"# threads: ", "s after boot"}},
      {"/debug/pprof/symbol", {"num_symbols: 1"}},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = api.Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    for (const auto& text : c.contains) EXPECT_NE(r.body.find(text), std::string::npos) << c.target << ": " << text;
  }
  // Symbols of program addresses, as pprof asks for them.
  char addr[32];
  // %p gives the address in the form the symbol route echoes back. The body adds a second address
  // one byte further on and a token that is not hex, and the first address must map to
  // FormatDuration.
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&FormatDuration));
  auto sym = api.Call("POST", "/debug/pprof/symbol", std::string(addr) + "+0x1+zz");
  EXPECT_EQ(sym.status, 200);
  EXPECT_NE(sym.body.find(std::string(addr) + " orvane::agentapi::FormatDuration"), std::string::npos) << sym.body;
}

TEST(Diagnostics, AnswerCallersOnThisMachineOnly) {
  // A peer needs a port: a bare loopback address, a host name and an empty string are all refused.
  // Any 127/8 address and ::1 count as loopback, and so do IPv4-mapped forms, but only for
  // addresses inside 127/8.
  const std::pair<std::string_view, bool> peers[] = {
      {"127.0.0.1:40000", true},   {"127.8.9.10:1", true},        {"::1:40000", true},
      {"[::1]:40000", true},       {"::ffff:127.0.0.1:5", true},  {"192.0.2.7:40000", false},
      {"10.0.0.1:80", false},      {"::ffff:192.0.2.7:5", false}, {"2001:db8::1:80", false},
      {"0.0.0.0:1", false},        {"", false},                   {"localhost:80", false},
      {"127.0.0.1", false},
  };
  for (const auto& [peer, loopback] : peers) EXPECT_EQ(IsLoopbackPeer(peer), loopback) << peer;

  // Through the router: a peer from the network is refused before any
  // diagnostic runs; the same request from loopback is answered.
  api::Router router;
  // A router with only the profiler mounted. Requests go straight to ServeHTTP, so remoteAddr can
  // be set to any peer.
  attachProfiler(router, {});
  for (const auto& [peer, status] : {std::pair{"192.0.2.7:40000", 403}, std::pair{"127.0.0.1:40000", 200}}) {
    for (const char* path : {"/debug/pprof", "/debug/stacks", "/debug/heap"}) {
      api::Request req;
      req.method = "GET";
      req.target = req.path = path;
      req.remoteAddr = peer;
      api::ResponseWriter w;
      router.ServeHTTP(w, req);
      EXPECT_EQ(w.StatusCode(), status) << peer << " " << path;
      if (status == 403) {
        EXPECT_EQ(w.BodyText(), "diagnostics answer callers on this machine only\n");
      }
    }
  }
}

TEST(Diagnostics, CpuProfileIsBoundedAndTakenOneAtATime) {
  // Caps the profile at 2 s with a 1 s default, so the capped request below ends quickly.
  ApiServer api({}, [](ServerConfig& c) {
    c.options.diagnostics.maxProfile = 2s;
    c.options.diagnostics.defaultProfile = 1s;
  });
  EXPECT_EQ(api.Get("/debug/pprof/profile?seconds=abc").status, 400);
  EXPECT_EQ(api.Get("/debug/pprof/profile?seconds=-3").status, 400);
  std::atomic<bool> stop{false};
  // Keeps one core busy so the profile has samples to record; it stops once the capped profile
  // returns.
  std::jthread burn([&] {
    volatile uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  // Requests that arrive together: one profile runs, the others are refused rather than queued.
  std::vector<std::future<http::Response>> together;
  // Four requests for 2 s each arrive at once. Exactly one runs, and the other three get 409
  // straight away instead of waiting.
  for (int i = 0; i < 4; ++i) {
    together.push_back(std::async(std::launch::async, [&] { return api.Get("/debug/pprof/profile?seconds=2"); }));
  }
  int ok = 0, refused = 0;
  for (auto& f : together) {
    auto r = f.get();
    ok += r.status == 200 ? 1 : 0;
    if (r.status == 409) {
      ++refused;
      EXPECT_EQ(r.body, "a CPU profile is already being taken\n");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 3);
  const auto started = std::chrono::steady_clock::now();
  // 100000 s is cut to the 2 s maximum, which the 10 s bound below checks.
  auto profile = api.Get("/debug/pprof/profile?seconds=100000");
  stop = true;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the period is capped";
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(profile.Header("Content-Type"), "application/octet-stream");
  // The legacy CPU profile header: words 0, 3, 0, sampling period, 0.
  ASSERT_GT(profile.body.size(), 5 * sizeof(uint64_t));
  uint64_t header[5];
  std::memcpy(header, profile.body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  // The memory map that pprof symbolises with follows the samples.
  EXPECT_NE(profile.body.find("agent_api_test"), std::string::npos);
  EXPECT_GT(profile.body.size(), 5 * sizeof(uint64_t) + 3 * sizeof(uint64_t)) << "samples of the busy thread";
}

}  // namespace
}  // namespace orvane::agentapi
