/*
 * Tests the flag store: Update replaces the whole flag map with the known flags from a JSON body,
 * saves it to a file and publishes it to a status collector under "flags". Int, Bool, String and
 * IsSet read single values. Fixture gives each test a file in a temporary directory and reopens
 * Flags with a fresh collector, so status() reflects only the instance just opened. Other tests
 * cover persistence across reopening, rejected bodies, failed saves, concurrent readers and
 * choosing the file from config.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "agent/flag/flags.h"
#include "agent/status/collector.h"
#include "common/config.h"
#include "test_support.h"

namespace orvane::flag {
namespace {

using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

// dir is declared before file, so dir.path() is valid when file is initialised.
struct Fixture {
  TempDir dir;
  std::string file = dir.path() + "/flags";
  std::shared_ptr<status::Collector> collector = status::NewCollector();

  // The collector is replaced before NewFlagsAt so an earlier instance's status cannot leak into
  // status().
  std::shared_ptr<Flags> open() {
    collector = status::NewCollector();
    return NewFlagsAt(file, *collector);
  }
  std::string status() { return json::MustMarshal(collector->Collect()["flags"]); }
};

// Switch flags survive only with exactly "true", so "True", "1" and "false" are dropped. Unknown
// keys are dropped, while value flags are kept even when empty. A missing or null "flags" gives an
// empty map. The fourth case shows the file is written with keys sorted, not in body order.
TEST(Flags, UpdateKeepsOnlyKnownFlagsAndExactTrueSwitches) {
  struct Case {
    std::string body;
    std::string stored;  // the file after the update
  };
  const std::vector<Case> cases = {
      {R"({"flags":{"--disable-watchdog":"true","--syslog-facility":"local0"}})",
       R"({"flags":{"--disable-watchdog":"true","--syslog-facility":"local0"}})"},
      {R"({"flags":{"--disable-watchdog":"True","--disable-alerts":"1","--bind-server-to-all-interfaces":"false"}})",
       R"({"flags":{}})"},
      {R"({"flags":{"--unknown":"true","--check-player-seconds":"30","--syslog-facility":""}})",
       R"({"flags":{"--check-player-seconds":"30","--syslog-facility":""}})"},
      {R"({"flags":{"--syslog-facility":"x","--bind-server-to-all-interfaces":"true","--disable-alerts":"true"}})",
       R"({"flags":{"--bind-server-to-all-interfaces":"true","--disable-alerts":"true","--syslog-facility":"x"}})"},
      {R"({})", R"({"flags":{}})"},
      {R"({"flags":null,"other":1})", R"({"flags":{}})"},
  };
  Fixture f;
  auto flags = f.open();
  for (const auto& c : cases) {
    // Start each case from a full set, to show the replacement is whole.
    ASSERT_TRUE(flags->Update(
        R"({"flags":{"--disable-watchdog":"true","--disable-alerts":"true","--check-player-seconds":"9"}})"));
    ASSERT_TRUE(flags->Update(c.body)) << c.body;
    EXPECT_EQ(ReadFile(f.file), c.stored) << c.body;
    // The collector's "flags" entry must match the file exactly after every update.
    EXPECT_EQ(f.status(), json::MustMarshal(json::Json::parse(c.stored)["flags"])) << c.body;
  }
  struct stat st{};
  ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
  // The saved file must carry mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Int needs the whole text to parse as a decimal integer, so "30s" and an unset flag both give (0,
// false). Bool on a value flag holding "30s" still answers (true, true), while an unset switch
// gives (false, false).
TEST(Flags, LookupsByKind) {
  Fixture f;
  auto flags = f.open();
  ASSERT_TRUE(flags->Update(
      R"({"flags":{"--disable-watchdog":"true","--check-player-seconds":"30","--syslog-facility":"30s"}})"));
  using P = std::pair<int64_t, bool>;
  EXPECT_EQ(flags->Int(kCheckPlayerSeconds), P(30, true));
  EXPECT_EQ(flags->Int(kSyslogFacility), P(0, false));
  EXPECT_EQ(flags->Int(kDisableAlerts), P(0, false));
  EXPECT_EQ(flags->Bool(kSyslogFacility), std::make_pair(true, true));
  EXPECT_EQ(flags->Bool(kDisableAlerts), std::make_pair(false, false));
  EXPECT_EQ(flags->String(kSyslogFacility), std::make_pair(std::string("30s"), true));
  EXPECT_EQ(flags->String(kDisableAlerts), std::make_pair(std::string(), false));
  EXPECT_TRUE(flags->IsSet(kDisableWatchdog));
  EXPECT_FALSE(flags->IsSet(kBindServerToAllInterfaces));

  struct IntCase {
    std::string text;
    P want;
  };
  // Shows one optional sign and leading zeros are accepted, while whitespace, a double sign and a
  // decimal point are not. INT64_MAX is accepted and one more is rejected as overflow.
  for (const auto& c : std::vector<IntCase>{{"-7", {-7, true}},
                                            {"+7", {7, true}},
                                            {"007", {7, true}},
                                            {"", {0, false}},
                                            {" 7", {0, false}},
                                            {"7 ", {0, false}},
                                            {"+-7", {0, false}},
                                            {"1.5", {0, false}},
                                            {"9223372036854775807", {INT64_MAX, true}},
                                            {"9223372036854775808", {0, false}}}) {
    ASSERT_TRUE(flags->Update(R"({"flags":{"--check-player-seconds":")" + c.text + R"("}})"));
    EXPECT_EQ(flags->Int(kCheckPlayerSeconds), c.want) << c.text;
  }
}

TEST(Flags, SurviveRestartAndIgnoreBadFiles) {
  Fixture f;
  {
    auto flags = f.open();
    ASSERT_TRUE(flags->Update(R"({"flags":{"--disable-watchdog":"true"}})"));
  }
  auto reopened = f.open();
  EXPECT_TRUE(reopened->IsSet(kDisableWatchdog));
  EXPECT_EQ(f.status(), R"({"--disable-watchdog":"true"})");

  // A hand-edited file goes through the same filter.
  WriteFile(f.file, R"({"flags":{"--disable-alerts":"yes","--syslog-facility":"a","--x":"y"}})");
  auto flags = f.open();
  EXPECT_FALSE(flags->IsSet(kDisableAlerts));
  EXPECT_EQ(f.status(), R"({"--syslog-facility":"a"})");

  // Each malformed file loads as an empty map rather than failing the open.
  for (const std::string bad : {"", "{", R"({"flags":{"--disable-watchdog":"tr)", "[1]", R"({"flags":[]})",
                                R"({"flags":{"--syslog-facility":1}})"}) {
    WriteFile(f.file, bad);
    auto loaded = f.open();
    EXPECT_FALSE(loaded->IsSet(kSyslogFacility)) << bad;
    EXPECT_EQ(f.status(), "{}") << bad;
  }
}

TEST(Flags, BadBodiesChangeNothing) {
  Fixture f;
  auto flags = f.open();
  ASSERT_TRUE(flags->Update(R"({"flags":{"--disable-watchdog":"true"}})"));
  const std::string before = ReadFile(f.file);
  // Rejects empty, non-JSON and truncated text, non-object tops or flags, non-string values, and
  // 65536 nested braces; each must leave memory and the file untouched.
  for (const std::string& bad : std::vector<std::string>{
           "", "not json", R"({"flags":{"--disable-watchdog":"true")", "[]", R"({"flags":"x"})",
           R"({"flags":{"--disable-watchdog":true}})", R"({"flags":{"--syslog-facility":{"a":1}}})",
           std::string(1 << 16, '{')}) {
    EXPECT_FALSE(flags->Update(bad)) << bad.substr(0, 40);
  }
  EXPECT_TRUE(flags->IsSet(kDisableWatchdog));
  EXPECT_EQ(ReadFile(f.file), before);
}

// When the save fails, Update returns false but keeps the new flags in memory; a reopen sees
// nothing because no file was written.
TEST(Flags, FailedSaveKeepsNewFlagsInMemoryOnly) {
  Fixture f;
  f.file = f.dir.path() + "/missing-folder/flags";  // not created by the module
  auto flags = f.open();
  EXPECT_FALSE(flags->Update(R"({"flags":{"--disable-alerts":"true"}})"));
  EXPECT_TRUE(flags->IsSet(kDisableAlerts));
  EXPECT_FALSE(f.open()->IsSet(kDisableAlerts));
}

// A reader must never see a mix of a and b: only a, b, or "{}" before the first update.
TEST(Flags, ReadersSeeWholeMaps) {
  Fixture f;
  auto flags = f.open();
  const std::string a = R"({"flags":{"--disable-watchdog":"true","--syslog-facility":"a"}})";
  const std::string b = R"({"flags":{"--disable-alerts":"true","--check-player-seconds":"5"}})";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(flags->Update(i % 2 ? a : b));
    stop = true;
  });
  int seen = 0;
  while (!stop) {
    const auto s = json::MustMarshal(f.collector->Collect()["flags"]);
    EXPECT_TRUE(s == json::MustMarshal(json::Json::parse(a)["flags"]) ||
                s == json::MustMarshal(json::Json::parse(b)["flags"]) || s == "{}")
        << s;
    ++seen;
  }
  writer.join();
  EXPECT_GT(seen, 0);
}

// A config "flags.file" path wins; with an empty config the file under APPDATA at
// "Orvane/Agent/flags" is read, which ScopedEnv points at the temporary directory.
TEST(Flags, NewFlagsUsesConfiguredFile) {
  TempDir dir;
  testing::ScopedEnv env("APPDATA", dir.path().c_str());
  WriteFile(dir.file("custom/f.json"), R"({"flags":{"--disable-watchdog":"true"}})");
  WriteFile(dir.file("Orvane/Agent/flags"), R"({"flags":{"--disable-alerts":"true"}})");
  auto collector = status::NewCollector();
  auto cfg = config::Config::FromText(R"({"flags": {"file": ")" + dir.file("custom/f.json") + R"("}})");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(NewFlags(**cfg, *collector)->IsSet(kDisableWatchdog));
  auto empty = config::Config::FromText("{}");
  ASSERT_TRUE(empty);
  collector = status::NewCollector();
  EXPECT_TRUE(NewFlags(**empty, *collector)->IsSet(kDisableAlerts));
}

}  // namespace
}  // namespace orvane::flag
