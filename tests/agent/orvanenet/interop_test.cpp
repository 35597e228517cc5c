/*
 * Runs the agent's client against a Node.js WebSocket peer and checks that both sides agree. The
 * peer script prints its port, and the client connects through the test CA. /publish-events is
 * retried until the link is ready; the peer's exit status and output then report the checks it
 * made.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/orvanenet/net/client.h"
#include "link_fixture.h"

namespace orvane::orvanenet::net {
namespace {

using namespace std::chrono_literals;

// The agent's client against a server written in Node.js with ws and
// protobufjs: requests both ways, an error reply, the agent's own call.
class NodeInterop : public testlink::LinkTest {};

TEST_F(NodeInterop, PeerUnderstandsTheAgent) {
  const std::string nodeDir = ORVANE_NODE_DIR;
  // Gives a clear message when the npm dependencies are missing, instead of a peer that fails.
  ASSERT_TRUE(std::filesystem::exists(nodeDir + "/node_modules/ws")) << "run scripts/install-deps.sh (npm ci)";
  // exec makes the shell replace itself with node, so pclose waits on the node process itself.
  const std::string cmd = "cd " + nodeDir + " && exec node interop.js " + pki_->serverCert + " " + pki_->serverKey +
                          " " + ORVANE_PROTO_FILE;
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[128] = {0};
  // The peer's first line must be "PORT <n>"; fgets blocks until it is printed.
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  int port = 0;
  ASSERT_EQ(std::sscanf(line, "PORT %d", &port), 1) << line;

  ClientConfig cfg;
  cfg.Address = "wss://localhost:" + std::to_string(port) + "/compressed";
  ClientOptions o;
  o.reconnectPause = 100ms;
  auto client = NewClient(cfg, o);
  std::thread runner([client] { client->Start(); });

  Result<std::string> got = Fail("no reply");
  // Up to 200 tries 25 ms apart, about five seconds. Only the not-ready error is retried; any
  // other outcome ends the loop.
  for (int i = 0; i < 200; ++i) {
    auto r = client->Call("/publish-events", "hello")->Receive();
    if (r && (*r || r->error().message != "Server connection is not ready")) {
      got = *r;
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "ack:hello");

  std::string rest;
  while (fgets(line, sizeof line, peer) != nullptr) rest += line;
  // Reading to EOF first collects all of the peer's output for the failure message.
  int status = pclose(peer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rest;
  EXPECT_NE(rest.find("OK"), std::string::npos) << rest;
  client->Stop();
  runner.join();
}

}  // namespace
}  // namespace orvane::orvanenet::net
