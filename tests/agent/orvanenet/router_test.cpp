/*
 * Tests the router on its own. It covers route replacement, how Handle turns a missing session id,
 * an unknown route, a handler error or a deadline into a single error value, and how handlers see
 * modules and the whole body. In these cases Handle gives either a reply queue or an error queue,
 * not both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/orvanenet/net/router.h"

namespace orvane::orvanenet::net {
namespace {

using namespace std::chrono_literals;

// Wraps text as a one-chunk queue, the body form that Handle takes.
ChunkQueue body(std::string text) { return SingleChunk(std::move(text)); }

// Reads the single error value. The two placeholders tell a missing error queue apart from one
// that closed empty.
std::string errorOf(const HandleResult& r) {
  if (!r.err) return "<no error>";
  auto e = r.err->Receive();
  return e ? e->message : "<closed>";
}

TEST(Router, RoutesAreReplacedAndCopied) {
  auto r = NewRouter({});
  r->Register("/a", [](auto, std::string) -> Result<ChunkQueue> { return SingleChunk("first"); });
  r->Register("/a", [](auto, std::string) -> Result<ChunkQueue> { return SingleChunk("second"); });
  // Routes returns a copy: erasing from it leaves the router's single /a route, where the second
  // registration replaced the first.
  auto copy = r->Routes();
  copy.erase("/a");
  ASSERT_EQ(r->Routes().size(), 1u);

  auto ctx = NewSessionContext(Context::Background()->WithTimeout(5s), "sid", "/a");
  auto res = r->Handle(ctx, body(""));
  ASSERT_TRUE(res.reply);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.reply->Receive().value_or(""), "second");
}

TEST(Router, FailuresBecomeOneError) {
  auto r = NewRouter({});
  r->Register("/fail", [](auto, std::string) -> Result<ChunkQueue> { return Fail("module said no"); });
  r->Register("/slow", [](auto, std::string) -> Result<ChunkQueue> {
    std::this_thread::sleep_for(300ms);
    return SingleChunk("late");
  });
  auto bg = Context::Background();
  // The last case's body queue is never closed, so Handle waits on it until the 50 ms deadline
  // even though the route would fail at once.
  struct Case {
    const char* name;
    std::shared_ptr<Context> ctx;
    ChunkQueue in;
    std::string want;
  } cases[] = {
      {"no session id", bg->WithTimeout(5s), body(""), "Invalid session: No session id"},
      {"unknown route", NewSessionContext(bg->WithTimeout(5s), "s1", "/nope"), body(""), "Unknown route /nope"},
      {"handler error", NewSessionContext(bg->WithTimeout(5s), "s2", "/fail"), body("x"), "module said no"},
      {"handler too slow", NewSessionContext(bg->WithTimeout(50ms), "s3", "/slow"), body(""),
       "context deadline exceeded"},
      {"body never closed", NewSessionContext(bg->WithTimeout(50ms), "s4", "/fail"), std::make_shared<Chunks>(1),
       "context deadline exceeded"},
  };
  for (auto& c : cases) {
    auto res = r->Handle(c.ctx, c.in);
    EXPECT_FALSE(res.reply) << c.name;
    EXPECT_EQ(errorOf(res), c.want) << c.name;
  }
}

TEST(Router, HandlerSeesModulesAndWholeBody) {
  auto shared = std::make_shared<int>(42);
  // Modules given to NewRouter become context values under their names.
  auto r = NewRouter({{"registrator", shared}, {"flags", std::make_shared<std::string>("f")}});
  std::atomic<int> seen{0};
  r->Register("/echo", [&](std::shared_ptr<Context> ctx, std::string b) -> Result<ChunkQueue> {
    auto reg = ctx->ValueAs<std::shared_ptr<int>>("registrator");
    auto flags = ctx->ValueAs<std::shared_ptr<std::string>>("flags");
    if (reg && flags && **reg == 42) seen = 1;
    return SingleChunk(b);
  });
  auto in = std::make_shared<Chunks>(4);
  in->Send("ab");
  in->Send("cd");
  in->Close();
  auto res = r->Handle(NewSessionContext(Context::Background()->WithTimeout(5s), "s", "/echo"), in);
  ASSERT_TRUE(res.reply);
  // The body chunks ab and cd reach the handler joined, as abcd.
  EXPECT_EQ(res.reply->Receive().value_or(""), "abcd");
  EXPECT_EQ(seen.load(), 1);
}

}  // namespace
}  // namespace orvane::orvanenet::net
