#include "common/platform/displays.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/platform/screen_capture.h"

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

int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A display server that takes connections and never answers: Xlib waits for
// its greeting forever.
TEST(Displays, ServerThatNeverAnswersCostsOneThreadAndCallersGetTheirAnswer) {
  using namespace std::chrono_literals;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int display = -1;
  for (int n = 100 + getpid() % 300; n < 600 && display < 0; ++n) {
    addr.sin_port = htons(static_cast<uint16_t>(6000 + n));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) display = n;
  }
  ASSERT_GE(display, 0) << "no free display port";
  ASSERT_EQ(listen(listener, 16), 0);
  orvane::testing::ScopedEnv env("DISPLAY", ("127.0.0.1:" + std::to_string(display)).c_str());

  const int before = threadCount();
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      if (i % 2 == 0) {
        EXPECT_TRUE(DisplayBounds(300ms).empty());
      } else {
        auto image = CaptureFirstDisplay(300ms);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message, "the display server did not answer in time");
      }
      ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 8);
  // The callers' threads are gone; what stays is at most the display thread.
  EXPECT_LE(threadCount(), before + 1);
  // The stuck connection really reached the fake server.
  const int stuck = accept(listener, nullptr, nullptr);
  EXPECT_GE(stuck, 0);

  // Once the server goes away the display thread is free again: the next
  // call runs and reports the closed display instead of timing out.
  close(stuck);
  close(listener);
  EXPECT_TRUE(orvane::testing::WaitFor([] {
    auto image = CaptureFirstDisplay(2s);
    return !image && image.error().message == "unable to open the display";
  }));
}

}  // namespace
}  // namespace orvane::platform
