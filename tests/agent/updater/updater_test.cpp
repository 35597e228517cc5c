/*
 * Tests the updater that reads update descriptors. A descriptor's "agent" object holds flat keys:
 * "agent/version", and "agent/<version>/win32/<arch>/url" and ".../checksum". An UpdateResponse is
 * offered only for a semantic version newer than the running one that has both url and checksum
 * for the configured arch. Bodies that are not JSON, or whose "agent" member is not an object,
 * make Update fail. Each accepted descriptor is reported under "updater" with an update time, and
 * "watchdog" entries are passed to the checker rather than offered.
 */
#include <gtest/gtest.h>

#include "agent/updater/updater.h"
#include "test_support.h"

namespace orvane::updater {
namespace {

// Every generated entry carries this same checksum, so the expected UpdateResponse can be built
// from it.
const std::string kHash(64, 'a');

// For "3.0.0" on "x64" this yields the keys "agent/version", "agent/3.0.0/win32/x64/url" and
// "agent/3.0.0/win32/x64/checksum". It also adds an unrelated "agent/other":1 and an empty
// "watchdog" object.
std::string descriptor(const std::string& version, const std::string& arch = "x64") {
  return R"({"agent":{"agent/version":")" + version + R"(","agent/)" + version + "/win32/" + arch +
         R"(/url":"http://h/agent.exe","agent/)" + version + "/win32/" + arch + R"(/checksum":")" + kHash +
         R"(","agent/other":1},"watchdog":{}})";
}

TEST(UpdaterTest, OffersOnlyANewerCompleteAgentEntry) {
  struct Case {
    std::string name, body;
    bool ok;
    std::optional<std::string> offered;  // version offered afterwards
  };
  const std::vector<Case> cases = {
      {"newer", descriptor("3.0.0"), true, "3.0.0"},
      {"same as running", descriptor("2.45.2"), true, std::nullopt},
      {"older", descriptor("2.44.0"), true, std::nullopt},
      {"other architecture", descriptor("3.0.0", "x64-noperm"), true, std::nullopt},
      {"not semantic", descriptor("3.0"), true, std::nullopt},
      {"version is a number", R"({"agent":{"agent/version":3,"agent/3/win32/x64/url":"u","agent/3/win32/x64/checksum":"c"}})", true, std::nullopt},
      {"not json", "{oops", false, std::nullopt},
      {"agent not an object", R"({"agent":[1]})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh updater running 2.45.2, so no offer carries over from one case to the
    // next; "same as running" and "older" must therefore leave nothing offered.
    auto u = NewUpdater({.checker = nullptr, .collector = nullptr, .version = "2.45.2", .arch = "x64"});
    auto st = u->Update(c.body);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    auto r = u->GetUpdateResponse();
    EXPECT_EQ(r.has_value(), c.offered.has_value()) << c.name;
    if (r && c.offered) {
      EXPECT_EQ(*r, (check::UpdateResponse{"http://h/agent.exe", *c.offered, kHash})) << c.name;
    }
  }
}

TEST(UpdaterTest, KeepsTheLastCompleteEntryAndReportsTheDescriptor) {
  auto collector = status::NewCollector();
  Status reg;
  auto u = NewUpdater({.checker = nullptr, .collector = collector, .version = "2.45.2", .arch = "x64"}, &reg);
  ASSERT_TRUE(reg.has_value());
  // Before any update, both descriptor parts are null and the time is the zero time.
  EXPECT_EQ(json::MustMarshal(u->Collect()), R"({"data":{"agent":null,"watchdog":null},"updateTime":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(u->Update(descriptor("3.0.0")));
  // This entry has a version but no url or checksum, so the 3.0.0 offer stays. The reported
  // descriptor still becomes this one, as the check on 4.0.0 below shows.
  ASSERT_TRUE(u->Update(R"({"agent":{"agent/version":"4.0.0"},"watchdog":null})"));
  ASSERT_TRUE(u->GetUpdateResponse().has_value());
  EXPECT_EQ(u->GetUpdateResponse()->version, "3.0.0");
  // A failed parse leaves the last accepted descriptor in the report.
  EXPECT_FALSE(u->Update("not json").has_value());
  auto status = collector->Collect()["updater"];
  EXPECT_EQ(status["data"]["agent"]["agent/version"], "4.0.0");
  EXPECT_TRUE(status["data"]["watchdog"].is_null());
  EXPECT_NE(status["updateTime"], "0001-01-01T00:00:00Z");
}

TEST(UpdaterTest, WatchdogEntriesGoToTheCheckerWhichIgnoresThemUnstarted) {
  testing::TempDir dir;
  auto checker = check::NewChecker({.name = "WatchdogChecker", .port = 1, .path = dir.file("watchdog.exe"),
                                    .eventFn = {}, .collector = nullptr, .disableUpdates = false,
                                    .tmpDir = dir.file("tmp")});
  // The checker was built but never started, so it ignores the watchdog entry and Update still
  // succeeds.
  auto u = NewUpdater({.checker = checker, .collector = nullptr, .version = "2.45.2", .arch = "x64"});
  const std::string body = R"({"watchdog":{"watchdog/version":"3.0.0","watchdog/3.0.0/win32/x64/url":"http://127.0.0.1:1/w.exe","watchdog/3.0.0/win32/x64/checksum":")" + kHash + R"("}})";
  EXPECT_TRUE(u->Update(body).has_value());
  EXPECT_FALSE(u->GetUpdateResponse().has_value());
}

}  // namespace
}  // namespace orvane::updater
