/*
 * Tests the rotating log sink. It covers backup names built from a timestamp, rotation before a
 * write that would pass maxBytes, gzip compression, pruning of backups by count and age while
 * unrelated files are kept, refusal of oversized lines and missing folders, and taking back a line
 * cut short by a full disk. Compression and pruning finish after Write returns, so those tests
 * poll the folder with WaitFor. The helpers names() and gunzip() read the folder and the
 * compressed backups.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/rotating_file.h"
#include "test_support.h"

namespace orvane::logger {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WaitFor;
using orvane::testing::WriteFile;
using Clock = std::chrono::system_clock;

// The names are sorted, so backups, whose names embed the time, come out oldest first. The live
// "agent.json" sorts after them because '.' is greater than '-' in ASCII.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Returns a marker text instead of failing, so a missing file shows up in the failed expectation.
// It reads 4 KiB chunks until gzread returns 0 or an error.
std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

TEST(RotatingFile, BackupName) {
  using namespace std::chrono;
  const auto t = Clock::time_point(seconds(1704164645) + milliseconds(78));  // 2024-01-02T03:04:05.078Z
  // The backup keeps the stem and the extension. In between go a dash and the UTC time, with
  // dashes for colons and three digits of milliseconds.
  EXPECT_EQ(BackupName("/var/log/agent.json", t), "/var/log/agent-2024-01-02T03-04-05.078.json");
  // 78 ms + 922 ms carries into the seconds: 05.078 becomes 06.000.
  EXPECT_EQ(BackupName("/l/watchdog.json", t + milliseconds(922)), "/l/watchdog-2024-01-02T03-04-06.000.json");
}

TEST(RotatingFile, RotatesCompressesAndKeepsThreeNewest) {
  TempDir dir;
  const std::string path = dir.file("agent.json");
  // Compression is left at its default, which the .gz names below show to be on.
  auto sink = NewRotatingFile({.path = path, .maxBytes = 100});
  // Ten lines of 40 bytes: two fit a file, the third rotates it first.
  std::vector<std::string> written;
  for (int i = 0; i < 10; ++i) {
    written.push_back(fmt::format("line {:02} {}\n", i, std::string(31, 'x')));
    ASSERT_EQ(written.back().size(), 40u);
    ASSERT_TRUE(sink->Write(written.back()));
  }
  EXPECT_EQ(ReadFile(path), written[8] + written[9]);
  const std::regex backupName(R"(agent-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.json\.gz)");
  ASSERT_TRUE(WaitFor([&] {
    auto n = names(dir.path());
    // Skips the last name, the live file, and requires each of the other three to be a compressed
    // backup.
    return n.size() == 4 && std::all_of(n.begin(), n.end() - 1, [&](const std::string& s) {
             return std::regex_match(s, backupName);
           });
  })) << fmt::format("{}", fmt::join(names(dir.path()), " "));
  // Names sort by time: the three newest backups hold lines 2..7, in order.
  auto n = names(dir.path());
  EXPECT_EQ(n.back(), "agent.json");
  for (size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(gunzip(dir.file(n[b])), written[2 + 2 * b] + written[3 + 2 * b]) << n[b];
  }
}

TEST(RotatingFile, AppendsToExistingFileAndRotatesIt) {
  TempDir dir;
  const std::string path = dir.file("agent.json");
  WriteFile(path, std::string(70, 'o'));
  auto sink = NewRotatingFile({.path = path, .maxBytes = 100, .compress = false});
  // The existing 70 bytes count toward the limit, and reaching exactly maxBytes does not rotate.
  ASSERT_TRUE(sink->Write(std::string(30, 'a')));  // 100 bytes: still fits
  EXPECT_EQ(ReadFile(path), std::string(70, 'o') + std::string(30, 'a'));
  ASSERT_TRUE(sink->Write("b"));  // would pass 100: rotates first
  EXPECT_EQ(ReadFile(path), "b");
  auto n = names(dir.path());
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(ReadFile(dir.file(n[0])), std::string(70, 'o') + std::string(30, 'a'));
  // With compression off, the backup keeps the plain .json name.
  EXPECT_TRUE(std::regex_match(n[0], std::regex(R"(agent-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.json)"))) << n[0];
}

TEST(RotatingFile, PrunesByCountAndAgeAndLeavesOtherFiles) {
  TempDir dir;
  const std::string path = dir.file("agent.json");
  const auto now = Clock::now();
  // Backups are named relative to now, so their ages are real. The one from 29 days back is
  // expected to be removed by age.
  auto backup = [&](std::chrono::hours ago) { return BackupName(path, now - ago); };
  const std::string b1 = backup(std::chrono::hours(1));    // newest existing
  const std::string b2 = backup(std::chrono::hours(2));    // also left compressed by a cut-off run
  const std::string b3 = backup(std::chrono::hours(3));    // fourth newest after rotation: both copies removed
  const std::string old = backup(std::chrono::hours(24 * 29));
  for (const auto& f : {b1, b2, b3, old}) WriteFile(f, "backup " + f + "\n");
  // A .gz next to a plain backup stands for a compression left unfinished. b2 is compressed again
  // from its plain copy (gunzip below shows the full text, not "partial"). b3 loses both copies
  // because it ranks fourth after the rotation.
  WriteFile(b2 + ".gz", "partial");
  WriteFile(b3 + ".gz", "partial");
  // None of these match the stem-time.json backup pattern, so pruning must leave them.
  for (const char* other : {"other-2024-01-02T03-04-05.000.json", "agent-notatime.json", "agent.txt", "agent.json.1"}) {
    WriteFile(dir.file(other), "keep");
  }
  WriteFile(path, std::string(90, 'c'));
  auto sink = NewRotatingFile({.path = path, .maxBytes = 100});
  ASSERT_TRUE(sink->Write(std::string(20, 'n')));  // rotates the existing 90 bytes

  // Finds the backup made by this rotation: the one "agent-2…" name, with any .gz stripped, that
  // is not one of the files made above.
  const std::string rotated = [&] {
    for (const auto& s : names(dir.path())) {
      std::string full = dir.file(s);
      if (full.ends_with(".gz")) full.resize(full.size() - 3);
      if (full != b1 && full != b2 && full != b3 && full != old && s.starts_with("agent-2")) return full;
    }
    return std::string();
  }();
  ASSERT_FALSE(rotated.empty());
  auto base = [](const std::string& p) { return fs::path(p).filename().string(); };
  std::vector<std::string> want = {"agent-notatime.json",
                                   "agent.json",
                                   "agent.json.1",
                                   "agent.txt",
                                   base(b1) + ".gz",
                                   base(b2) + ".gz",
                                   base(rotated) + ".gz",
                                   "other-2024-01-02T03-04-05.000.json"};
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(WaitFor([&] { return names(dir.path()) == want; }))
      << fmt::format("{}", fmt::join(names(dir.path()), " "));
  EXPECT_EQ(gunzip(b2 + ".gz"), "backup " + b2 + "\n");
  EXPECT_EQ(gunzip(rotated + ".gz"), std::string(90, 'c'));
  EXPECT_EQ(ReadFile(path), std::string(20, 'n'));
}

TEST(RotatingFile, WriteErrors) {
  TempDir dir;
  // A single write longer than maxBytes is refused with an error rather than rotated, while one of
  // exactly maxBytes is accepted.
  auto tooLong = NewRotatingFile({.path = dir.file("a.json"), .maxBytes = 10});
  auto st = tooLong->Write(std::string(11, 'x'));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("exceeds maximum file size"), std::string::npos);
  EXPECT_TRUE(tooLong->Write(std::string(10, 'x')));

  // Creating the sink succeeds even without its folder, and the first write fails with an error
  // naming the path.
  auto noFolder = NewRotatingFile({.path = dir.file("missing/a.json")});
  st = noFolder->Write("x\n");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("missing/a.json"), std::string::npos);
}

// A disk that fills up in the middle of a line (played by a file size limit,
// which cuts a write short just as a full disk does): the cut line is taken
// back, and once there is room again the next line starts a record of its own.
TEST(RotatingFile, LineCutByAFullDiskIsTakenBack) {
  TempDir dir;
  const std::string path = dir.file("a.json");
  auto f = NewRotatingFile({.path = path});
  ASSERT_TRUE(f->Write("{\"n\":1}\n"));
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the test process. With the signal
  // ignored, the write is cut short with an error instead, as on a full disk.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // The file already holds 8 bytes and the next line is 33, so with a 20-byte cap only 12 bytes of
  // it fit.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = f->Write("{\"n\":2,\"pad\":\"xxxxxxxxxxxxxxxx\"}\n");
  // The limit and the handler are restored before any assertion, so a failed check cannot leave
  // them in place.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("a.json"), std::string::npos);
  ASSERT_TRUE(f->Write("{\"n\":3}\n"));
  EXPECT_EQ(ReadFile(path), "{\"n\":1}\n{\"n\":3}\n");
}

}  // namespace
}  // namespace orvane::logger
