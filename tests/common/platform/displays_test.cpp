#include "common/platform/displays.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace orvane::platform {
namespace {

TEST(Displays, NoDisplayGivesEmptyList) {
  for (const char* value : {static_cast<const char*>(nullptr), "", ":987"}) {
    orvane::testing::ScopedEnv env("DISPLAY", value);
    EXPECT_TRUE(DisplayBounds().empty()) << (value ? value : "unset");
  }
}

TEST(Displays, BoundsOfAVirtualScreen) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // A display number unlikely to clash with other tests running beside us.
  const std::string display = ":" + std::to_string(100 + getpid() % 400);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/usr/bin/Xvfb", "Xvfb", display.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<Rect> bounds;
  bool ready = false;
  {
    orvane::testing::ScopedEnv env("DISPLAY", display.c_str());
    // Readiness is the display answering at all.
    ready = orvane::testing::WaitFor([&] {
      bounds = DisplayBounds();
      return !bounds.empty();
    });
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(ready) << "Xvfb did not start";
  ASSERT_EQ(bounds.size(), 1u);
  EXPECT_EQ(json::MustMarshal(bounds[0].ToJson()), R"({"Min":{"X":0,"Y":0},"Max":{"X":800,"Y":600}})");
}

}  // namespace
}  // namespace orvane::platform
