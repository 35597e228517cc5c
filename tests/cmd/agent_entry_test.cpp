/*
 * Runs the built agent binary as a child process and checks how it starts: command-line errors and
 * help, the single-instance check made with GET /status on port 9999, the start log line, and
 * fatal startup conditions. The fixture holds port 9999 with a test server whose reply comes from
 * the replaceable answer_. start builds the child's environment with APPDATA and PROGRAMFILES in a
 * fresh folder and proxy variables removed. Tests judge the agent by exit code, standard output
 * and error, log files and the requests the server saw.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "common/json.h"
#include "test_http_server.h"
#include "test_process.h"
#include "test_support.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::EnvironmentWith;
using testing::ReadFile;
using testing::TempDir;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;
using testing::WaitFor;
using testing::WriteFile;

// Each usage text, whether printed for an error or for help, must contain all of these option
// descriptions.
constexpr const char* kHelpTexts[] = {
    "Agent config file",
    "[Optional] Whether or not to auto-register the agent.",
    "[Required with -auto-register] Device name for auto-registration.",
    "[Required with -auto-register] Media owner secret for auto-registration.",
    "[Optional] Network name for auto-registration.",
    "[Optional] Venue id for auto-registration.",
};

// Runs the built agent with its data and installation folders in a fresh
// folder. Port 9999 is held by a test server for the whole case, answering
// HTML unless a case says otherwise, so no stray agent can interfere; the
// case is skipped when something else holds the port.
class AgentEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // answer_ is read through this on every request, so a case can replace the reply after the
    // server is listening. On failure TryListen returns null and fills error.
    port9999_ = TestHttpServer::TryListen([this](const TestRequest& r) { return answer_(r); }, 9999, &error);
    // GTEST_SKIP in SetUp skips the test body, so the agent never runs against a foreign listener.
    if (!port9999_) GTEST_SKIP() << "port 9999 is taken by another process (" << error << "); skipping";
  }

  // drop lists variable names to remove from the child's environment. Naming APPDATA or
  // PROGRAMFILES there also keeps them from being set, which the missing-APPDATA case relies on.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, std::vector<std::string> drop = {}) {
    std::vector<std::string> set;
    // The text before '=' is the variable name matched against drop.
    for (std::string kv : {"APPDATA=" + appData(), "PROGRAMFILES=" + root_.file("programfiles")}) {
      if (std::find(drop.begin(), drop.end(), kv.substr(0, kv.find('='))) == drop.end()) set.push_back(kv);
    }
    // Proxy variables are removed so no proxy setting from the test's own environment reaches the
    // child.
    drop.insert(drop.end(), {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    return std::make_unique<ChildProcess>(ORVANE_AGENT_BINARY, args, EnvironmentWith(set, drop));
  }

  std::string appData() const { return root_.file("appdata"); }
  std::string defaultLog() const { return appData() + "/Orvane/Agent/log/agent.json"; }

  TempDir root_;
  // By default an HTML page with status 200 answers, which must not count as another agent
  // answering.
  std::function<TestResponse(const TestRequest&)> answer_ = [](const TestRequest&) {
    return TestResponse::Text("<html><body>not an agent</body></html>", 200, "text/html");
  };
  std::unique_ptr<TestHttpServer> port9999_;
};

TEST_F(AgentEntryTest, BadCommandLineExits2WithUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-auto-register=maybe"}, "invalid boolean value \"maybe\" for -auto-register: parse error"},
  };
  for (const auto& c : cases) {
    auto agent = start(c.args);
    // A bad command line ends with exit code 2.
    ASSERT_EQ(agent->WaitExit(10s), 2) << c.error;
    const std::string err = agent->Stderr();
    // Standard error holds the parser's message, a newline, then the full usage.
    EXPECT_TRUE(err.starts_with(c.error + "\nUsage of ")) << err;
    for (const char* help : kHelpTexts) EXPECT_NE(err.find(help), std::string::npos) << help;
    EXPECT_EQ(agent->Stdout(), "");
  }
  EXPECT_EQ(port9999_->RequestCount(), 0u);  // nothing runs before the command line is good
}

TEST_F(AgentEntryTest, HelpExits0WithUsage) {
  for (const char* opt : {"-h", "--help"}) {
    auto agent = start({opt});
    // Help is not an error: exit 0, usage on standard output, nothing on standard error.
    ASSERT_EQ(agent->WaitExit(10s), 0) << opt;
    const std::string out = agent->Stdout();
    EXPECT_TRUE(out.starts_with("Usage of ")) << out;
    for (const char* help : kHelpTexts) EXPECT_NE(out.find(help), std::string::npos) << help;
    EXPECT_EQ(agent->Stderr(), "");
  }
}

TEST_F(AgentEntryTest, SecondInstanceExitsQuietlyWhenAJsonBodyAnswers) {
  struct Case {
    int status;
    std::string body;
  };
  // The status does not matter: any JSON body, even with 500 or 404, counts as another instance
  // running.
  const Case cases[] = {
      {200, R"({"pid":4242,"version":"2.45.2","update":null})"},
      {500, R"({"pid":1})"},
      {404, "{}"},
  };
  for (const auto& c : cases) {
    // The lambda captures c by reference, and answer_ is replaced before each agent starts, so
    // every case serves its own reply.
    answer_ = [&](const TestRequest&) { return TestResponse::Json(c.body, c.status); };
    const size_t before = port9999_->RequestCount();
    auto agent = start({});
    // A second instance ends with exit 0 and prints nothing.
    ASSERT_EQ(agent->WaitExit(5s), 0) << c.body;
    EXPECT_EQ(agent->Stderr(), "");
    EXPECT_FALSE(std::filesystem::exists(appData() + "/Orvane/Agent/log")) << "the second agent wrote a log";
    auto requests = port9999_->Requests();
    // Exactly one request, the status check, is made per started agent.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, "/status");
  }
}

TEST_F(AgentEntryTest, GoesOnWhenTheAnswerIsNotJsonAndLogsItsStart) {
  const std::string customLogs = root_.file("custom-logs");
  // The config file spells its keys "Logs" and "Dir"; the second case expects the log under that
  // folder.
  WriteFile(root_.file("config.json"), R"({"Logs": {"Dir": ")" + customLogs + R"("}})");
  struct Case {
    std::vector<std::string> args;
    std::string log;
  };
  const Case cases[] = {
      {{}, defaultLog()},  // no option and no file beside the executable: defaults
      {{"-config", root_.file("config.json"), "-auto-register=false"}, customLogs + "/agent.json"},
  };
  for (const auto& c : cases) {
    auto agent = start(c.args);
    // WaitFor polls until the start message appears in the expected log, giving up after 10
    // seconds.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(c.log).find("Agent is starting.") != std::string::npos; }, 10s))
        << c.log << "\n" << agent->Stderr();
    // Past the single-instance check the agent runs on; the only way it may end
    // now is the API server failing on the port the test holds.
    if (!agent->Running()) {
      // WaitExit with a zero wait only collects the code of a process that has already ended.
      EXPECT_EQ(agent->WaitExit(0s), 2);
      EXPECT_NE(ReadFile(c.log).find("Api server failed"), std::string::npos) << ReadFile(c.log);
    }
    json::Json line;
    {
      std::istringstream in(ReadFile(c.log));
      for (std::string l; std::getline(in, l);) {
        // Only lines holding the start message are parsed; if several exist, the last one is kept.
        if (l.find("\"Agent is starting.\"") != std::string::npos) line = json::Json::parse(l);
      }
    }
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line["message"], "Agent is starting.");
    EXPECT_EQ(line["level"], "info");
    EXPECT_EQ(line["tag"], "Main");
    // The environment pushes the fields past 4096 bytes or not, depending on the machine.
    if (line["extra"].contains("truncated")) {
      EXPECT_TRUE(line["extra"]["truncated"].get<std::string>().starts_with(R"({"buildTime":"2023-08-10_08:28:04")"));
    } else {
      EXPECT_EQ(line["extra"]["version"], "2.45.2");
      // The hash field must be exactly 40 lower-case hex characters.
      EXPECT_TRUE(std::regex_match(line["extra"]["hash"].get<std::string>(), std::regex("[0-9a-f]{40}")));
      EXPECT_TRUE(line["extra"]["pivra"].get<std::string>().starts_with("wss://"));
      EXPECT_TRUE(line["extra"]["env"].is_array());
    }
    // Killing the agent keeps it from running on into the next case.
    agent->Kill();
  }
}

TEST_F(AgentEntryTest, FatalStartupConditionsExit2WithTheirText) {
  // The trailing comma makes this invalid JSON.
  WriteFile(root_.file("comma.json"), R"({"logs": {"dir": "/x"},})");
  // The logs folder differs from the cache folder only by a trailing slash, which still counts as
  // shared.
  WriteFile(root_.file("shared.json"), R"({"cache": {"dir": "/d/c"}, "logs": {"dir": "/d/c/"}})");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> drop;
    std::string errorStart;
    bool wholeText;
  };
  // Cases marked wholeText must match all of standard error; the others only need the given
  // prefix.
  const Case cases[] = {
      {{}, {"APPDATA"}, "%APPDATA% is not set. Ambrel cannot run without this env variable.\n", true},
      {{"-config", root_.file("missing.json")}, {}, "open " + root_.file("missing.json") + ": ", false},
      {{"-config", root_.file("comma.json")}, {}, "While parsing config: ", false},
      {{"-config", root_.file("shared.json")}, {}, "cache directory should be unique in config.json\n", true},
  };
  for (const auto& c : cases) {
    auto agent = start(c.args, c.drop);
    ASSERT_EQ(agent->WaitExit(10s), 2) << c.errorStart;
    const std::string err = agent->Stderr();
    if (c.wholeText) {
      EXPECT_EQ(err, c.errorStart);
    } else {
      EXPECT_TRUE(err.starts_with(c.errorStart)) << err;
    }
    // Every fatal condition stops the agent before it writes its default log.
    EXPECT_FALSE(std::filesystem::exists(defaultLog())) << c.errorStart;
  }
}

}  // namespace
}  // namespace orvane
