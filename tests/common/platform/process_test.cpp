/*
 * Tests starting child processes, waiting for them and reading their exit status, plus finding a
 * child by pid and executable, terminating it, and reading this process's own arguments and
 * environment. Each test runs real programs from /bin, so it needs a POSIX system. A child must be
 * waited on through its handle to get its status. After Terminate and Wait the pid no longer
 * resolves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/platform/process.h"
#include "test_support.h"

namespace orvane::platform {
namespace {

TEST(ProcessTest, StartsWithArgumentsEnvironmentAndFolderAndReportsExit) {
  testing::TempDir dir;
  // With sh -c, the word after the script becomes $0 and the next becomes $1. The output line
  // therefore shows the environment, the working folder and that "one two" stayed a single
  // argument.
  auto p = StartProcess({.path = "/bin/sh",
                         .args = {"-c", "echo \"$GREETING|$(pwd)|$0|$1\" > out.txt; exit 3", "zero", "one two"},
                         .env = {"GREETING=hello", "PATH=/usr/bin:/bin"},
                         .dir = dir.path()});
  ASSERT_TRUE(p.has_value()) << p.error().message;
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->Success());
  EXPECT_EQ(st->String(), "exit status 3");
  // The expected folder is the resolved path, since pwd in the child may report the folder with
  // links resolved.
  EXPECT_EQ(testing::ReadFile(dir.file("out.txt")),
            "hello|" + std::filesystem::canonical(dir.path()).string() + "|zero|one two\n");

  auto ok = StartProcess({.path = "/bin/true"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE((*ok)->Wait()->Success());

  // A program that does not exist makes StartProcess itself fail, not the later Wait. The error
  // names the path.
  auto missing = StartProcess({.path = dir.file("no-such-program")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("no-such-program"), std::string::npos);
}

TEST(ProcessTest, FindsARunningChildByExecutableAndTerminatesIt) {
  auto p = StartProcess({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(p.has_value());
  const int64_t pid = (*p)->Pid();
  auto pids = ListProcesses();
  ASSERT_TRUE(pids.has_value());
  EXPECT_NE(std::find(pids->begin(), pids->end(), pid), pids->end());
  auto exe = ExecutablePath(pid);
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(*exe, std::filesystem::canonical("/bin/sleep").string());
  ASSERT_TRUE(Terminate(pid).has_value());
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  // Terminate kills the child by signal, so Wait reports the signal and not an exit status.
  EXPECT_EQ(st->String(), "signal: killed");
  // A process that is gone has no executable and cannot be terminated.
  EXPECT_FALSE(ExecutablePath(pid).has_value());
  EXPECT_FALSE(Terminate(pid).has_value());
}

TEST(ProcessTest, OwnArgumentsAndEnvironment) {
  testing::ScopedEnv env("ORVANE_PROCESS_TEST", "x=y");
  auto vars = OwnEnvironment();
  // A value that contains "=" is kept whole after the first "=".
  EXPECT_NE(std::find(vars.begin(), vars.end(), "ORVANE_PROCESS_TEST=x=y"), vars.end());
  // gtest is run by ctest with a filter argument.
  auto args = OwnArguments();
  // Passes only if no returned argument is an absolute path naming process_test. The path the
  // binary was run by is therefore expected to be absent.
  EXPECT_TRUE(std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.find("process_test") != std::string::npos && a.front() == '/'; }));
}

}  // namespace
}  // namespace orvane::platform
