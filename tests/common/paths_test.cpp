/*
 * Tests the path helpers. Clean and Join normalise slash-separated paths lexically, and Abs
 * resolves against the working folder. The folder getters build paths from APPDATA, PROGRAMFILES
 * and TMPDIR, and stop the process with code 2 when a required variable is missing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/paths.h"
#include "test_support.h"

namespace orvane::paths {
namespace {

using orvane::testing::ScopedEnv;

TEST(Paths, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A leading ".." stays in a relative path but is dropped at the root, and backslashes are
  // ordinary characters.
  const Case clean[] = {
      {"", "."},          {"/", "/"},           {"a//b/", "a/b"},     {"./a/./b/.", "a/b"},
      {"a/../..", ".."},  {"../a/..", ".."},    {"/../a", "/a"},      {"/a/b/../../..", "/"},
      {"a/b/../c", "a/c"}, {"C:\\x\\y/z", "C:\\x\\y/z"},
  };
  for (const auto& c : clean) EXPECT_EQ(Clean(c.in), c.out) << c.in;

  EXPECT_EQ(Join("/data/", "Orvane/Agent"), "/data/Orvane/Agent");
  EXPECT_EQ(Join("", "a/./b"), "a/b");
  EXPECT_EQ(Join("a/", ""), "a");
  // Joining two empty parts gives empty text, although Clean("") gives ".".
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/a/b", "../c"), "/a/c");
  EXPECT_EQ(Abs("/x/../y/"), "/y");
  // A relative path is joined onto the current folder, and the trailing slash goes.
  EXPECT_EQ(Abs("rel/"), Join(std::filesystem::current_path().string(), "rel"));
}

TEST(Paths, FoldersFromEnvironment) {
  ScopedEnv appData("APPDATA", "/home/u/AppData//Roaming/");
  ScopedEnv programFiles("PROGRAMFILES", "/opt/programs");
  // The data folder is fixed on first use; another test may have fixed it first.
  const std::string base = GetBasePath();
  EXPECT_TRUE(base.ends_with("/Orvane/Agent")) << base;
  // The install, watchdog and agent paths are read from PROGRAMFILES, which is not cached.
  EXPECT_EQ(GetInstallPath(), "/opt/programs/Orvane/Agent");
  EXPECT_EQ(GetWatchdogExecutable(), "/opt/programs/Orvane/Agent/watchdog.exe");
  EXPECT_EQ(GetAgentExecutable(), "/opt/programs/Orvane/Agent/agent.exe");
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(GetTempDir(), "/var/tmp/x");
  }
  ScopedEnv noTmp("TMPDIR", nullptr);
  // Without TMPDIR the temp folder is /tmp.
  EXPECT_EQ(GetTempDir(), "/tmp");
}

TEST(PathsDeathTest, MissingVariablesStopTheProcess) {
  // The threadsafe style reruns the test binary in a child process, so there GetBasePath has not
  // cached a folder and reads the unset APPDATA.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the data folder is not yet fixed
  {
    ScopedEnv appData("APPDATA", nullptr);
    EXPECT_EXIT(GetBasePath(), ::testing::ExitedWithCode(2),
                "^%APPDATA% is not set\\. Ambrel cannot run without this env variable\\.\n$");
  }
  ScopedEnv programFiles("PROGRAMFILES", nullptr);
  EXPECT_EXIT(GetWatchdogExecutable(), ::testing::ExitedWithCode(2),
              "^%PROGRAMFILES% is not set\\. Agent cannot run without this env variable\\.\n$");
}

}  // namespace
}  // namespace orvane::paths
