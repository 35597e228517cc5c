#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "check/process_manager.h"
#include "check/target.h"
#include "check_test_util.h"
#include "common/http_client.h"
#include "common/platform/process.h"
#include "test_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The built watchdog with a stand-in agent (the test peer) installed as its
// agent executable, a short check interval and its own data folders.
class WatchdogProgramTest : public ::testing::Test {
 protected:
  WatchdogProgramTest() : agentPort_(testing::FreePort()) {
    testing::WriteFile(agentExe(), check::testutil::PeerBytes("1.0.0"));
    ::chmod(agentExe().c_str(), 0755);
    fs::create_directories(dir_.file("appdata"));
    fs::create_directories(dir_.file("programs"));
    // The interval is scaled: an agent not answering at a check is restarted,
    // and a sanitizer build of the stand-in needs more than 300 ms to answer.
    testing::WriteFile(configFile(), R"({"agent":{"path":")" + agentExe() +
                                         R"("},"checker":{"intervalMs":")" + std::to_string(testing::Scaled(300ms).count()) + R"(","agentPort":")" + std::to_string(agentPort_) +
                                         R"("},"updater":{"tmpDir":")" +
                                         dir_.file("tmp") + R"("}})");
    env_ = platform::OwnEnvironment();
    env_.push_back("APPDATA=" + dir_.file("appdata"));
    env_.push_back("PROGRAMFILES=" + dir_.file("programs"));
    env_.push_back("ORVANE_TEST_PEER_PORT=" + std::to_string(agentPort_));
    env_.push_back("ORVANE_TEST_PEER_DIR=" + dir_.path());
  }
  ~WatchdogProgramTest() override {
    for (auto& p : watchdogs_) (void)platform::Terminate(p->Pid());
    for (auto& p : watchdogs_) (void)p->Wait();
    auto pm = check::NewProcessManager("Cleanup", {});
    for (int i = 0; i < 5 && pm->Kill(agentExe()).has_value(); ++i) {
    }
  }

  std::string agentStatus() const { return "http://localhost:" + std::to_string(agentPort_) + "/status"; }
  std::string agentExe() const { return dir_.file("agent.exe"); }
  std::string configFile() const { return dir_.file("config.json"); }
  std::vector<std::string> args() const {
    return {"-config", configFile(), "-auto-register=false", "-device-name", "dev", "-venue-id", "v1"};
  }

  // appData: another data folder than the first watchdog's.
  std::shared_ptr<platform::Process> startWatchdog(const std::string& appData = "") {
    auto env = env_;
    if (!appData.empty()) std::replace(env.begin(), env.end(), "APPDATA=" + dir_.file("appdata"), "APPDATA=" + appData);
    auto p = platform::StartProcess({.path = ORVANE_WATCHDOG, .args = args(), .env = env, .dir = dir_.path()});
    EXPECT_TRUE(p.has_value());
    watchdogs_.push_back(*p);
    return *p;
  }

  http::Response request(const std::string& method, const std::string& path) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:9998" + path;
    req.timeout = 2s;
    auto r = http::NewClient()->Do(req);
    return r ? *r : http::Response{};
  }

  int agentPort_;
  testing::TempDir dir_;
  std::vector<std::string> env_;
  std::vector<std::shared_ptr<platform::Process>> watchdogs_;
};

TEST_F(WatchdogProgramTest, ServesItsStatusKeepsOneInstanceAndBringsTheAgentBack) {
  if (check::GetStatus("http://localhost:9998/status")) {
    GTEST_SKIP() << "port 9998 is taken by something else";
  }
  auto first = startWatchdog();
  ASSERT_TRUE(testing::WaitFor([] { return check::GetStatus("http://localhost:9998/status").has_value(); }, 20s));

  auto status = check::GetStatus("http://localhost:9998/status");
  EXPECT_EQ(status->pid, first->Pid());
  EXPECT_EQ(status->version, "2.45.2");
  EXPECT_FALSE(status->update.has_value());
  auto raw = request("GET", "/status");
  EXPECT_EQ(raw.Header("Content-Type"), "application/json");
  EXPECT_EQ(raw.body, R"({"pid":)" + std::to_string(first->Pid()) + R"(,"version":"2.45.2","update":null})");
  EXPECT_EQ(request("GET", "/").body, "{}");
  EXPECT_EQ(request("POST", "/status").status, 405);
  EXPECT_EQ(request("GET", "/other").status, 404);

  // A second watchdog ends at once with success and logs nothing. It gets a
  // data folder of its own: the first logs every check into the shared one.
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(dir_.file("appdata/Orvane/Agent/log/watchdog.json")); }, 5s));
  const std::string secondData = dir_.file("appdata-second");
  fs::create_directories(secondData);
  auto second = startWatchdog(secondData);
  auto exit = second->Wait();
  watchdogs_.pop_back();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Success()) << exit->String();
  EXPECT_TRUE(fs::is_empty(secondData)) << "the second watchdog wrote into its data folder";

  // The installed agent is started with the watchdog's own arguments ...
  ASSERT_TRUE(testing::WaitFor([&] { return check::GetStatus(agentStatus()).has_value(); }, 20s));
  const int64_t agentPid = check::GetStatus(agentStatus())->pid;
  // Its line in starts.log ("pid version args..."); a slow first start may
  // have been restarted, so it need not be the first line.
  std::ifstream starts(dir_.file("starts.log"));
  std::string line;
  while (std::getline(starts, line) && line.substr(0, line.find(' ')) != std::to_string(agentPid)) {
  }
  std::string want = std::to_string(agentPid) + " 1.0.0";
  for (const auto& a : args()) want += " " + a;
  EXPECT_EQ(line, want);

  // ... and brought back after it was killed.
  ASSERT_TRUE(platform::Terminate(agentPid).has_value());
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto s = check::GetStatus(agentStatus());
        return s && s->pid != agentPid;
      },
      20s));

  // Polls and restarts make no outbound request: libcurl, loaded on the first
  // one, stays out of the idle watchdog's memory.
  std::ifstream maps("/proc/" + std::to_string(first->Pid()) + "/maps");
  ASSERT_TRUE(maps.is_open());
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_NE(mapped.find("libc.so"), std::string::npos);
  EXPECT_EQ(mapped.find("libcurl"), std::string::npos);
}

}  // namespace
}  // namespace orvane
