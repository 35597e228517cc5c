/*
 * Tests the message processor over a real TLS WebSocket link to the in-process test server. SetUp
 * registers test routes and dials the server. It stacks transport, zlib framer and processor, with
 * a 400 ms session timeout and at most eight open sessions. A reader thread feeds each received
 * packet to Process. Tests send encoded requests from the server side and read the agent's replies
 * with Next. TearDown closes the transport so the reader's Recv fails and the thread can be
 * joined.
 */
#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include <thread>

#include "agent/orvanenet/net/processor.h"
#include "agent/orvanenet/net/transport.h"
#include "common/uuid.h"
#include "link_fixture.h"

namespace orvane::orvanenet::net {
namespace {

using namespace std::chrono_literals;
using testlink::Decode;
using testlink::Encode;
using testlink::Request;

// The processor on a real connection, with a router of test routes.
class ProcessorTest : public testlink::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    router_ = NewRouter({});
    router_->Register("/echo", [](auto, std::string b) -> Result<ChunkQueue> { return SingleChunk("echo:" + b); });
    router_->Register("/empty", [](auto, std::string) -> Result<ChunkQueue> { return EmptyReply(); });
    router_->Register("/fail", [](auto, std::string) -> Result<ChunkQueue> { return Fail("it failed"); });
    router_->Register("/sleep", [](auto, std::string b) -> Result<ChunkQueue> {
      // The body is a millisecond count, so a test can make a handler outlast the session timeout.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(b)));
      return SingleChunk("slept " + b);
    });
    router_->Register("/chunks", [](auto, std::string) -> Result<ChunkQueue> {
      // Returns the queue first and sends three chunks from another thread, so the reply is built
      // from a stream.
      auto q = std::make_shared<Chunks>(1);
      std::thread([q] {
        q->Send("a");
        q->Send("b");
        q->Send("c");
        q->Close();
      }).detach();
      return q;
    });
    // The queue is never closed, so this session can only end by timeout.
    router_->Register("/never-closes", [](auto, std::string) -> Result<ChunkQueue> { return std::make_shared<Chunks>(1); });

    io_ = NewIoRunner();
    auto conn = Dial(io_, Address(), {});
    ASSERT_TRUE(conn) << conn.error().message;
    transport_ = NewTransport(*conn, {});
    auto framer = NewFramer(packet::NewZlibCodec(), transport_);
    ProcessorOptions opts;
    opts.sessionTimeout = 400ms;
    opts.maxOpenSessions = 8;
    processor_ = NewProcessor(framer, router_, NewSessionManager(), opts);
    // The loop ends when Recv returns no packet, which happens once the transport is closed.
    reader_ = std::thread([framer, p = processor_] {
      for (;;) {
        auto pkt = framer->Recv();
        if (!pkt) return;
        p->Process(std::move(*pkt));
      }
    });
    // Waits until the server has upgraded the connection, since Send fails while there is no
    // current stream.
    ASSERT_TRUE(server_->WaitConnections(1));
  }

  void TearDown() override {
    // Closing first is what makes the reader's Recv return; joining first would hang.
    transport_->Close();
    reader_.join();
    LinkTest::TearDown();
  }

  packet::Packet Next() {
    auto m = server_->Recv(3000ms);
    EXPECT_TRUE(m) << "no message from the agent";
    // On timeout an empty packet is returned, so the field checks fail instead of crashing.
    return m ? Decode(*m) : packet::Packet{};
  }

  std::shared_ptr<Router> router_;
  std::shared_ptr<IoRunner> io_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<MessageProcessor> processor_;
  std::thread reader_;
};

TEST_F(ProcessorTest, ServerSessionsGetOneReplyEach) {
  // /sleep 1000 and /never-closes both outlive the 400 ms timeout and come back as INTERNAL_ERROR.
  // The ERROR cases are an unknown route and a handler failure.
  struct Case {
    std::string route, body;
    packet::PacketStatus status;
    std::string reply;
  } cases[] = {
      {"/echo", "hi", packet::OK, "echo:hi"},
      {"/empty", "", packet::OK, ""},
      {"/chunks", "", packet::OK, "abc"},
      {"/nope", "x", packet::ERROR, "Unknown route /nope"},
      {"/fail", "x", packet::ERROR, "it failed"},
      {"/sleep", "1000", packet::INTERNAL_ERROR, "context deadline exceeded"},
      {"/never-closes", "", packet::INTERNAL_ERROR, "context deadline exceeded"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string sid = "srv-" + std::to_string(i++);
    ASSERT_TRUE(server_->Send(Encode(Request(sid, c.route, c.body))));
    auto r = Next();
    EXPECT_EQ(r.session(), sid) << c.route;
    EXPECT_EQ(r.status(), c.status) << c.route;
    EXPECT_EQ(r.body(), c.reply) << c.route;
    // Error replies are the request itself with the route; OK replies carry only the id.
    EXPECT_EQ(r.route(), c.status == packet::OK ? "" : c.route) << c.route;
  }
  // Exactly two handler-error log lines are expected across the seven cases.
  EXPECT_EQ(sink_->Count("OrvaneNet session handler error"), 2);
}

TEST_F(ProcessorTest, ErrorReplyKeepsUnknownFieldsOfTheRequest) {
  packet::Packet p = Request("with-extra", "/nope");
  // Field 9 is not in Packet's schema, so it lands in the unknown field set and must survive into
  // the error reply.
  p.GetReflection()->MutableUnknownFields(&p)->AddLengthDelimited(9, "keep me");
  ASSERT_TRUE(server_->Send(Encode(p)));
  auto r = Next();
  EXPECT_EQ(r.status(), packet::ERROR);
  const auto& unknown = r.GetReflection()->GetUnknownFields(r);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 9);
  EXPECT_EQ(unknown.field(0).length_delimited(), "keep me");
}

// slow and fast run at the same time, so the 250 ms reply arrives after the echo. A packet with no
// route for an unknown id is dropped, and an extra packet on the open slow session does not start
// a second reply.
TEST_F(ProcessorTest, SessionsRunConcurrentlyAndStrayPacketsAreIgnored) {
  ASSERT_TRUE(server_->Send(Encode(Request("slow", "/sleep", "250"))));
  ASSERT_TRUE(server_->Send(Encode(Request("stray", ""))));       // unknown id, no route: dropped
  ASSERT_TRUE(server_->Send(Encode(Request("slow", "", "more"))));  // further packet of an open session
  ASSERT_TRUE(server_->Send(Encode(Request("fast", "/echo", "1"))));
  auto first = Next();
  auto second = Next();
  EXPECT_EQ(first.session(), "fast");
  EXPECT_EQ(first.body(), "echo:1");
  EXPECT_EQ(second.session(), "slow");
  EXPECT_EQ(second.body(), "slept 250");
  // 200 ms more of silence shows that neither stray packet was answered.
  EXPECT_FALSE(server_->Recv(200ms)) << "the stray packets must not be answered";
}

TEST_F(ProcessorTest, AnIdReusedRightAfterItsReplyIsANewRequest) {
  // Thirty rounds reuse one id right after its reply. This checks that a finished session is
  // forgotten before the next request arrives.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(server_->Send(Encode(Request("same", "/echo", std::to_string(i)))));
    auto r = Next();
    ASSERT_EQ(r.body(), "echo:" + std::to_string(i)) << "round " << i;
  }
}

// Twenty 300 ms sessions against a bound of eight. At least eight must be answered but not all
// twenty, and the refusal must be logged.
TEST_F(ProcessorTest, FloodBeyondTheSessionBoundIsDropped) {
  // Each session stays open for most of the session time-out, so that even on
  // a loaded machine the flood arrives while the first ones are still open.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(server_->Send(Encode(Request("f" + std::to_string(i), "/sleep", "300"))));
  int replies = 0;
  while (server_->Recv(600ms)) ++replies;
  EXPECT_GE(replies, 8);
  EXPECT_LT(replies, 20);
  EXPECT_GT(sink_->Count("Too many open sessions"), 0);
  // Once the flood has drained, requests are served again.
  ASSERT_TRUE(server_->Send(Encode(Request("after", "/echo", "ok"))));
  EXPECT_EQ(Next().body(), "echo:ok");
}

TEST_F(ProcessorTest, CallsGetTheReplyOrTimeOut) {
  auto reply = processor_->Call("/publish-events", "[1,2]");
  auto req = Next();
  EXPECT_TRUE(uuid::IsCanonical(req.session())) << req.session();
  // Position 14 of a canonical UUID is the version digit, which is 4 for a random UUID.
  EXPECT_EQ(req.session()[14], '4');
  EXPECT_EQ(req.route(), "/publish-events");
  EXPECT_EQ(req.body(), "[1,2]");
  EXPECT_EQ(req.status(), packet::OK);
  packet::Packet answer;
  answer.set_session(req.session());
  answer.set_body("done");
  answer.set_status(packet::ERROR);  // the status of a reply is not looked at
  ASSERT_TRUE(server_->Send(Encode(answer)));
  auto got = reply->Receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "done");
  EXPECT_FALSE(reply->Receive());  // closed after the one value

  // The server never answers this call, so its Receive ends with the timeout error.
  auto late = processor_->Call("/publish-events", "x");
  auto lateReq = Next();
  auto timedOut = late->Receive();
  ASSERT_TRUE(timedOut);
  ASSERT_FALSE(*timedOut);
  EXPECT_EQ(timedOut->error().message, "context deadline exceeded");
  // A late reply that carries a route is a new request of the server.
  ASSERT_TRUE(server_->Send(Encode(Request(lateReq.session(), "/echo", "late"))));
  auto r = Next();
  EXPECT_EQ(r.session(), lateReq.session());
  EXPECT_EQ(r.body(), "echo:late");
}

TEST_F(ProcessorTest, CallOnADeadConnectionFails) {
  transport_->Close();
  reader_.join();
  // The old reader has already been joined, so an empty thread takes its place and TearDown's join
  // still works.
  reader_ = std::thread([] {});
  auto reply = processor_->Call("/publish-events", "x");
  auto got = reply->Receive();
  ASSERT_TRUE(got);
  // The call's queue yields one error value instead of hanging.
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace orvane::orvanenet::net
