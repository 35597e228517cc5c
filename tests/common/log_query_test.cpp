/*
 * Tests the log query, which reads the configured JSON-lines file and returns entries matching a
 * level and a time window. FindAt takes "now" as a parameter, so the fixture's fixed clock can
 * check window clamping, level filtering and skipping of lines that do not decode. It also checks
 * the error entry produced for a missing file or an overlong line. Find runs the same query on the
 * real clock against a file the logger itself wrote.
 */
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/logger.h"
#include "test_support.h"

namespace orvane::logger {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
using Clock = std::chrono::system_clock;

// A fixed "now" and a log file with one line per minute over the last three
// hours, plus lines 8 and 6 days back; messages are the minutes before now.
class LogQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    // Even minutes are info and odd minutes warn, which LevelFilter relies on.
    for (int m = 180; m >= 0; --m) text += lineAt(m, m % 2 == 0 ? "info" : "warn");
    for (int m = 8 * 1440 + 30; m >= 8 * 1440 - 30; --m) text += lineAt(m, "info");
    for (int m = 6 * 1440 + 30; m >= 6 * 1440 - 30; --m) text += lineAt(m, "info");
    WriteFile(file_, text);
    // Points the logger's sink at the fixture file, which FindAt then reads.
    ConfigureSink(nullptr, file_);
  }

  std::string lineAt(int minutesAgo, const char* level) const {
    return R"({"message":")" + std::to_string(minutesAgo) + R"(","level":")" + level +
           R"(","tag":"T","timestamp":")" + FormatTimestamp(now_ - std::chrono::minutes(minutesAgo)) +
           R"(","extra":{"k":1}})" + "\n";
  }

  // Minutes-ago of the lines found, in file order.
  std::vector<int> find(std::string_view level, Clock::duration startAgo, Clock::duration endAgo) {
    std::vector<int> out;
    // Each fixture line's message is its minutes-ago value, so parsing it back tells which lines
    // matched.
    for (const auto& l : FindAt(level, now_ - startAgo, now_ - endAgo, now_)) out.push_back(std::stoi(l.message));
    return out;
  }

  static std::vector<int> range(int from, int to) {  // from down to to, inclusive
    std::vector<int> v;
    for (int m = from; m >= to; --m) v.push_back(m);
    return v;
  }

  TempDir dir_;
  std::string file_ = dir_.file("agent.json");
  const Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1700000000));
};

TEST_F(LogQueryTest, WindowRules) {
  struct Case {
    const char* name;
    Clock::duration startAgo, endAgo;
    std::vector<int> want;
  };
  // Both window ends are exclusive. A reversed window, or one longer than an hour, becomes the
  // hour before its end. An end in the future is clamped to now, and an end 7 or more days back is
  // replaced by the hour before now. For example, 170min to 50min ago becomes 110 to 50 and keeps
  // 109 down to 51.
  const Case cases[] = {
      {"inside the last hour", 30min, 10min, range(29, 11)},
      {"ends exactly on lines: both ends excluded", 20min, 15min, range(19, 16)},
      {"exactly one hour is kept", 100min, 40min, range(99, 41)},
      {"start after end: the hour before the end", 10min, 30min, range(89, 31)},
      {"three hours: the hour before the end", 170min, 50min, range(109, 51)},
      {"end in the future: ends now", 30min, -10min, range(29, 1)},
      {"future window: the hour before now", -5min, -10min, range(59, 1)},
      {"end 8 days ago: the hour before now", 8 * 24h + 10min, 8 * 24h, range(59, 1)},
      {"end exactly 7 days ago: the hour before now", 7 * 24h + 10min, 7 * 24h, range(59, 1)},
      {"end 6 days ago is kept", 6 * 24h + 10min, 6 * 24h, range(6 * 1440 + 9, 6 * 1440 + 1)},
      {"end 6 days ago, two hours: the hour before it", 6 * 24h + 2h, 6 * 24h - 20min,
       range(6 * 1440 + 30, 6 * 1440 - 19)},
  };
  // "all" matches every level.
  for (const auto& c : cases) EXPECT_EQ(find("all", c.startAgo, c.endAgo), c.want) << c.name;

  // Times at the clock's ends (a server's extreme seconds) are bounded like
  // any other, without overflowing a difference.
  const auto lo = Clock::time_point::min(), hi = Clock::time_point::max();
  // Each pair, including the reversed and equal extremes, must fall back to the hour before now;
  // computing the window's length naively would overflow here.
  for (auto [start, end] : {std::pair{lo, hi}, std::pair{hi, lo}, std::pair{lo, lo}, std::pair{hi, hi}}) {
    std::vector<int> got;
    for (const auto& l : FindAt("all", start, end, now_)) got.push_back(std::stoi(l.message));
    EXPECT_EQ(got, range(59, 1));
  }
}

TEST_F(LogQueryTest, LevelFilter) {
  // Minutes 10 and 0 are excluded as window ends, leaving 9 down to 1 split by level.
  EXPECT_EQ(find("warn", 10min, 0min), (std::vector<int>{9, 7, 5, 3, 1}));
  EXPECT_EQ(find("info", 10min, 0min), (std::vector<int>{8, 6, 4, 2}));
  // Level names match exactly: case variants, "warning", empty text and a level absent from the
  // file all give nothing.
  for (const char* level : {"warning", "WARN", "All", "", "error"}) {
    EXPECT_TRUE(find(level, 10min, 0min).empty()) << level;
  }
}

TEST_F(LogQueryTest, SkipsLinesThatDoNotDecode) {
  const std::string ts = FormatTimestamp(now_ - 5min);
  // Only two of these lines decode. Lines that are not JSON objects, or that have a non-string
  // message, an unparseable timestamp or a non-object extra, are skipped. A CRLF ending and a
  // final line without a newline are accepted.
  WriteFile(file_, "not json\n"
                   "\n"
                   "[1,2]\n"
                   R"({"message":1,"level":"info","tag":"T","timestamp":")" + ts + "\"}\n" +
                   R"({"message":"bad time","level":"info","tag":"T","timestamp":"yesterday"})" "\n" +
                   R"({"message":"bad extra","level":"info","tag":"T","timestamp":")" + ts + R"(","extra":[1]})" "\n" +
                   R"({"message":"ok","level":"info","tag":"T","timestamp":")" + ts + R"(","extra":{"a":[1]}})" "\r\n" +
                   R"({"message":"no extra","level":"info","tag":"T","timestamp":")" + ts + R"("})");
  auto got = FindAt("all", now_ - 10min, now_, now_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "ok");
  EXPECT_EQ(got[0].extra, (json::Json{{"a", {1}}}));
  EXPECT_EQ(got[1].message, "no extra");
  // A missing extra becomes an empty object, and re-encoding keeps the field order message, level,
  // tag, timestamp, extra.
  EXPECT_EQ(json::MustMarshal(got[1].ToJson()),
            R"({"message":"no extra","level":"info","tag":"T","timestamp":")" + ts + R"(","extra":{}})");
}

TEST_F(LogQueryTest, MissingFileGivesOneErrorLine) {
  std::filesystem::remove(file_);
  // A removed file gives one synthetic warn entry tagged LogQuery, stamped with the passed-in now
  // and naming the file in extra.error.
  auto got = FindAt("all", now_ - 10min, now_, now_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "Error while reading the log file");
  EXPECT_EQ(got[0].level, "warn");
  EXPECT_EQ(got[0].tag, "LogQuery");
  EXPECT_EQ(got[0].timestamp, FormatTimestamp(now_));
  ASSERT_TRUE(got[0].extra.contains("error"));
  EXPECT_NE(got[0].extra["error"].get<std::string>().find("agent.json"), std::string::npos);
}

TEST_F(LogQueryTest, OverlongLineEndsTheRead) {
  // 65535 bytes is the longest line read; one byte more stops the read at that line.
  for (size_t len : {65535u, 65536u}) {
    const std::string good = lineAt(3, "info");
    std::string filler = R"({"message":"long","level":"info","tag":"T","timestamp":")" + FormatTimestamp(now_ - 2min) +
                         R"(","extra":{"p":")";
    // The 3 subtracted bytes are the closing quote and two braces appended after the padding, so
    // the line is exactly len bytes before its newline.
    filler += std::string(len - filler.size() - 3, 'p') + "\"}}";
    ASSERT_EQ(filler.size(), len);
    WriteFile(file_, good + filler + "\n" + lineAt(1, "info"));
    auto got = FindAt("all", now_ - 10min, now_, now_);
    std::vector<std::string> messages;
    for (const auto& l : got) messages.push_back(l.message);
    if (len == 65535) {
      EXPECT_EQ(messages, (std::vector<std::string>{"3", "long", "1"})) << "a line that fits";
    } else {
      // Lines before the long one are still returned, the line after it is not, and an error entry
      // is appended in its place.
      ASSERT_EQ(messages, (std::vector<std::string>{"3", "Error while reading the log file"})) << "a line too long";
      EXPECT_EQ(got[1].tag, "LogQuery");
      EXPECT_EQ(got[1].level, "warn");
      EXPECT_TRUE(got[1].extra.contains("error"));
    }
  }
}

TEST(LogQuery, FindsWhatTheLoggerWrote) {
  ScopedEnv appData("APPDATA", "/tmp/orvane-logquery-test-appdata");
  TempDir dir;
  auto cfg = config::Config::FromText(R"({"logs": {"dir": ")" + dir.path() + R"("}})");
  ASSERT_TRUE(cfg);
  Configure(**cfg, "agent.json", false);
  // Backing off 1ms keeps the first entry inside a window whose start is exclusive.
  const auto before = Clock::now() - 1ms;
  Warningf("Updater", "download failed", {{"error", orvane::Error("timeout")}});
  Info("Main", "x");
  // The end 1s ahead lies in the future and is clamped to now by the window rules.
  auto warn = Find("warn", before, Clock::now() + 1s);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].tag, "Updater");
  // The Error value in extra is stored as its message text.
  EXPECT_EQ(warn[0].extra, (json::Json{{"error", "timeout"}}));
  EXPECT_TRUE(Find("warning", before, Clock::now() + 1s).empty());
  // "all" returns both the warn and the info entry.
  EXPECT_EQ(Find("all", before, Clock::now() + 1s).size(), 2u);
}

}  // namespace
}  // namespace orvane::logger
