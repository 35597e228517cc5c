/*
 * Integration tests for the process checker against a real test peer. Each fixture passes a free
 * port and a temporary folder to the peer through the ORVANE_TEST_PEER_PORT and
 * ORVANE_TEST_PEER_DIR environment variables. It installs the peer marked 1.0.0 as peer.exe and
 * serves the 2.0.0 build from a RawHost. The tests rely on the peer logging each start to
 * starts.log, answering /status, stopping when its pid is written to "hang", and offering the
 * update found in update.json. Cases cover restarting a hung peer, installing offered or pushed
 * updates, refusing bad updates, disabled updates and restoring the backup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "check/checker.h"
#include "check_test_util.h"
#include "common/platform/process.h"
#include "test_support.h"

namespace orvane::check {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::RawHost;
using testutil::ServeBytes;

// Scaled: a peer not answering at a poll is restarted, and a sanitizer build
// of the peer needs more than 300 ms to start answering.
const auto kInterval = testing::Scaled(300ms);

// Expected hashes come from CalcHash over a file holding exactly these bytes.
std::string hashOf(const std::string& content) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("f"), content);
  return *CalcHash(dir.file("f"));
}

// A supervised test peer in its own folder, a checker with a short interval,
// and an update host that serves version 2.0.0 of the peer.
class CheckerTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir_ exists before dirEnv_ reads its path, and v2_
  // is filled before host_ can serve it.
  CheckerTest()
      : port_(testing::FreePort()),
        portEnv_("ORVANE_TEST_PEER_PORT", std::to_string(port_).c_str()),
        dirEnv_("ORVANE_TEST_PEER_DIR", dir_.path().c_str()),
        v1_(testutil::PeerBytes("1.0.0")),
        v2_(testutil::PeerBytes("2.0.0")),
        host_([this](const std::string& head) { return ServeBytes(head, v2_); }) {}

  // Stops the checker first, so it cannot restart the peer. Kill is then retried while it keeps
  // succeeding, up to five times, so no peer outlives the test.
  ~CheckerTest() override {
    if (ctx_) ctx_->Cancel();
    if (thread_.joinable()) thread_.join();
    auto pm = NewProcessManager("Cleanup", {});
    for (int i = 0; i < 5 && pm->Kill(exe()).has_value(); ++i) {
    }
  }

  std::string exe() const { return dir_.file("peer.exe"); }

  void install(const std::string& bytes) {
    testing::WriteFile(exe(), bytes);
    ::chmod(exe().c_str(), 0755);
  }

  // With run false, the checker is built but Start is not called, which lets a test call Update
  // first.
  void start(bool disableUpdates = false, bool run = true) {
    ctx_ = Context::Background()->WithCancel();
    CheckerConfig cfg;
    cfg.name = "TestChecker";
    cfg.port = port_;
    cfg.path = exe();
    cfg.eventFn = events_.Fn();
    cfg.disableUpdates = disableUpdates;
    cfg.tmpDir = dir_.file("tmp");
    cfg.interval = kInterval;
    cfg.ctx = ctx_;
    checker_ = NewChecker(cfg);
    if (run) thread_ = std::thread([c = checker_] { c->Start(); });
  }

  // Lines of starts.log: "pid version args...".
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.file("starts.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::optional<TargetDetails> status() const {
    auto s = GetStatus("http://127.0.0.1:" + std::to_string(port_) + "/status");
    return s ? std::optional(*s) : std::nullopt;
  }

  // The URL path is only a label: the host answers every request with v2_.
  UpdateResponse v2Response() const { return {host_.url("/files/peer-2.exe"), "2.0.0", hashOf(v2_)}; }

  // The peer offers whatever update.json holds, and the checker picks that offer up when it polls.
  void offerUpdate(const UpdateResponse& r) { testing::WriteFile(dir_.file("update.json"), json::MustMarshal(r.ToJson())); }

  testing::TempDir dir_;
  int port_;
  testing::ScopedEnv portEnv_, dirEnv_;
  std::string v1_, v2_;
  RawHost host_;
  testutil::EventLog events_;
  testutil::LogCapture logs_;
  std::shared_ptr<Context> ctx_;
  std::shared_ptr<Checker> checker_;
  std::thread thread_;
};

TEST_F(CheckerTest, RestartsAPeerThatStopsAnsweringWithOurArguments) {
  install(v1_);
  start();
  std::this_thread::sleep_for(kInterval / 2);
  EXPECT_TRUE(starts().empty()) << "the first poll comes one interval after Start";
  ASSERT_TRUE(testing::WaitFor([&] { return starts().size() == 1; }, 10s));
  std::string args;
  for (const auto& a : platform::OwnArguments()) args += " " + a;
  const std::string first = starts()[0];
  // Each line has the form "pid version args": the peer must have been started as 1.0.0 with the
  // test process's own arguments.
  EXPECT_EQ(first.substr(first.find(' ')), " 1.0.0" + args);
  const int64_t pid = std::stoll(first);
  // Answering: the checker learns the pid and version and leaves it alone.
  ASSERT_TRUE(testing::WaitFor([&] { return checker_->Collect()["version"] == "1.0.0"; }, 10s));
  EXPECT_EQ(checker_->Collect()["pid"], pid);
  EXPECT_EQ(checker_->Collect()["hash"], hashOf(v1_));
  // Three more intervals with a single start show that an answering peer is left alone.
  std::this_thread::sleep_for(kInterval * 3);
  EXPECT_EQ(starts().size(), 1u);

  // Stops answering within the limit: killed and started again.
  testing::WriteFile(dir_.file("hang"), std::to_string(pid));
  ASSERT_TRUE(testing::WaitFor([&] { return starts().size() >= 2; }, 10s));
  ASSERT_TRUE(testing::WaitFor([&] { return !events_.Named("agent-process-died").empty(); }, 5s));
  auto died = events_.Named("agent-process-died")[0];
  EXPECT_EQ(died[1], "exe: " + exe() + ", err: signal: killed");
  EXPECT_EQ(died[2], "warning");
  EXPECT_GE(logs_.Count("Process died"), 1u);
  EXPECT_GE(logs_.Count("Killing process"), 1u);
  ASSERT_TRUE(testing::WaitFor([&] { return status().has_value(); }, 5s));
  EXPECT_NE(status()->pid, pid);
}

TEST_F(CheckerTest, InstallsTheUpdateAPeerOffersAndKeepsTheBackup) {
  install(v1_);
  start();
  ASSERT_TRUE(testing::WaitFor([&] { return status().has_value(); }, 10s));
  offerUpdate(v2Response());
  // The generous wait covers the download, the verification, the replacement and the restart.
  ASSERT_TRUE(testing::WaitFor([&] { return status() && status()->version == "2.0.0"; }, 20s));
  EXPECT_EQ(testing::ReadFile(exe()), v2_);
  EXPECT_EQ(testing::ReadFile(exe() + ".old"), v1_);
  // Besides the new content, the executable keeps mode 0755 and the tmp folder is left empty.
  EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::is_empty(dir_.file("tmp")));
  auto done = events_.Named("agent-update-completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][1], "exe: " + exe() + ", version: 2.0.0");
  EXPECT_EQ(done[0][2], "info");
  // The new peer offers the version it runs: no further update.
  std::this_thread::sleep_for(kInterval * 4);
  EXPECT_EQ(events_.Named("agent-update-completed").size(), 1u);
  EXPECT_TRUE(events_.Named("agent-update-cycle-failed").empty());
  EXPECT_EQ(testing::ReadFile(exe() + ".old"), v1_);
}

TEST_F(CheckerTest, ExplicitUpdatesAreVerifiedBeforeThePeerIsTouched) {
  install(v1_);
  start(false, false);
  // Before Start, Update returns success and fetches nothing.
  EXPECT_TRUE(checker_->Update(v2Response()).has_value()) << "ignored before Start";
  EXPECT_TRUE(host_.requests().empty());
  thread_ = std::thread([c = checker_] { c->Start(); });
  ASSERT_TRUE(testing::WaitFor([&] { return status().has_value(); }, 10s));
  const int64_t pid = status()->pid;

  struct Case {
    UpdateResponse response;
    std::string error;
  };
  // Each refusal needs a different check: a checksum that does not match, 0.9.0 being older than
  // the running 1.0.0, and a checksum that is not hex.
  const std::vector<Case> refused = {
      {{host_.url("/files/peer-2.exe"), "2.0.0", hashOf("something else")}, "checksum mismatch"},
      {{host_.url("/files/peer-2.exe"), "0.9.0", hashOf(v2_)},
       "Current version is newer than the incoming version: 1.0.0 > 0.9.0"},
      {{host_.url("/files/peer-2.exe"), "2.0.0", "not-hex"}, "encoding/hex"},
  };
  for (const auto& c : refused) {
    auto st = checker_->Update(c.response);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
    ASSERT_TRUE(status().has_value());
    EXPECT_EQ(status()->pid, pid) << "the running peer stays untouched";
  }
  // Each refused update raises exactly one cycle-failed event, three in total.
  EXPECT_EQ(events_.Named("agent-update-cycle-failed").size(), refused.size());
  EXPECT_EQ(testing::ReadFile(exe()), v1_);
  EXPECT_FALSE(fs::exists(dir_.file("tmp/peer-2.exe")));

  ASSERT_TRUE(checker_->Update(v2Response()).has_value());
  ASSERT_TRUE(testing::WaitFor([&] { return status() && status()->version == "2.0.0"; }, 10s));
}

TEST_F(CheckerTest, AMissingExecutableIsInstalledOnlyOnRequest) {
  start();
  std::this_thread::sleep_for(kInterval * 3);
  EXPECT_TRUE(starts().empty()) << "timed ticks do nothing without an executable";
  // Update returns only after the file is in place, which the read right after relies on. There is
  // no .old because nothing existed to back up.
  ASSERT_TRUE(checker_->Update(v2Response()).has_value());
  EXPECT_EQ(testing::ReadFile(exe()), v2_);
  EXPECT_FALSE(fs::exists(exe() + ".old"));
  ASSERT_TRUE(testing::WaitFor([&] { return status() && status()->version == "2.0.0"; }, 10s));
}

TEST_F(CheckerTest, DisabledUpdatesStillRestart) {
  install(v1_);
  offerUpdate(v2Response());
  start(true);
  ASSERT_TRUE(testing::WaitFor([&] { return status().has_value(); }, 10s));
  // With updates disabled, Update still returns success, but no request reaches the host and 1.0.0
  // keeps running.
  EXPECT_TRUE(checker_->Update(v2Response()).has_value());
  std::this_thread::sleep_for(kInterval * 3);
  ASSERT_TRUE(testing::WaitFor([&] { return status().has_value(); }, 10s));
  EXPECT_EQ(status()->version, "1.0.0");
  EXPECT_TRUE(host_.requests().empty());
  EXPECT_EQ(checker_->Collect()["disableUpdates"], true);
}

TEST_F(CheckerTest, AFailedReplacementRestoresTheBackup) {
  install(v1_);
  start();
  ASSERT_TRUE(testing::WaitFor([&] { return status().has_value(); }, 10s));
  // A verified download that cannot be moved: the replacement fails after
  // the backup was made.
  testing::WriteFile(dir_.file("tmp/peer-2.exe"), v2_);
  const std::string locked = dir_.file("tmp/peer-2.exe");
  const bool root = ::geteuid() == 0;
  // Root can bypass permissions, so a root run makes the file immutable; otherwise tmp is made
  // read-only, so the file cannot be moved out.
  const std::string lock = root ? "chattr +i " + locked : "chmod 0555 " + dir_.file("tmp");
  const std::string unlock = root ? "chattr -i " + locked : "chmod 0755 " + dir_.file("tmp");
  if (std::system((lock + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "cannot make a file immovable here";
  auto st = checker_->Update(v2Response());
  (void)std::system(unlock.c_str());
  // The failed replacement is reported through an event, not as an error. The executable is
  // restored from the backup, so both files hold v1.
  EXPECT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(testing::ReadFile(exe()), v1_);
  EXPECT_EQ(testing::ReadFile(exe() + ".old"), v1_);
  auto failed = events_.Named("agent-update-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0][1].rfind("exe: " + exe() + ", err: rename", 0), 0u) << failed[0][1];
  EXPECT_EQ(logs_.Count("Unable to replace the existing executable, will restore the backup"), 1u);
  // The next tick finds the old executable installed and not running.
  ASSERT_TRUE(testing::WaitFor([&] { return status() && status()->version == "1.0.0"; }, 10s));
}

}  // namespace
}  // namespace orvane::check
