/*
 * Tests the logger, which appends one JSON object per line to the file chosen by Configure; each
 * fixture configures it into a fresh folder and reads the file back. The cases cover field order
 * and escaping, level names and the 4096-byte bound on extra. They also cover reserved and
 * unencodable extra values, whole lines under concurrent callers, stderr reports for an unwritable
 * folder, masking of credential query values, and timestamp text with a local offset. Configure
 * must run before logging, since it fixes the file each call writes to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/logger.h"
#include "test_support.h"

namespace orvane::logger {
namespace {

using orvane::testing::ReadFile;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using Clock = std::chrono::system_clock;

// Splits a file into lines without their newlines; a final line without a newline is still
// returned.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A logger writing "agent.json" into a fresh folder, configured as the agent does.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log folder is a subfolder that does not exist yet, so writes only succeed if the logger
    // creates it.
    auto cfg = config::Config::FromText(R"({"logs": {"dir": ")" + dir_.path() + R"(/log"}})");
    ASSERT_TRUE(cfg);
    Configure(**cfg, "agent.json", false);
    file_ = dir_.path() + "/log/agent.json";
    ASSERT_EQ(CurrentFile(), file_);
  }

  json::Json onlyLine() {
    auto ls = lines(file_);
    EXPECT_EQ(ls.size(), 1u);
    // On a wrong line count it records the failure and returns a null Json instead of parsing a
    // missing line.
    if (ls.size() != 1) return {};
    return json::Json::parse(ls[0]);
  }

  ScopedEnv appData_{"APPDATA", "/tmp/orvane-logger-test-appdata"};
  TempDir dir_;
  std::string file_;
};

TEST_F(LoggerTest, LineFormat) {
  const auto before = Clock::now();
  Infof("Registrator", "saved <id> & code", {{"b", 2}, {"a", "x\ny"}, {"c", {{"z", 1}, {"y", nullptr}}}});
  const auto after = Clock::now();
  auto ls = lines(file_);
  ASSERT_EQ(ls.size(), 1u);
  // The pattern fixes field order message, level, tag, timestamp, extra, requires <, > and &
  // escaped in the message, and requires extra keys sorted at every depth.
  const std::regex shape(
      R"re(^\{"message":"saved \\u003cid\\u003e \\u0026 code","level":"info","tag":"Registrator","timestamp":"([^"]+)","extra":\{"a":"x\\ny","b":2,"c":\{"y":null,"z":1\}\}\}$)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ls[0], m, shape)) << ls[0];
  auto t = ParseTimestamp(m[1].str());
  ASSERT_TRUE(t) << m[1];
  // The parsed timestamp must fall between the clock reads taken around the call.
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);
  // Every line, including the last, ends with a newline.
  EXPECT_EQ(ReadFile(file_).back(), '\n');
}

TEST_F(LoggerTest, LevelsAndLogf) {
  const json::Json extra = {{"k", 1}};
  Info("T", "1");
  Warning("T", "2");
  Error("T", "3");
  Infof("T", "4", extra);
  Warningf("T", "5", extra);
  Errorf("T", "6", extra);
  // Logf writes only for debug, info, warn and error, and debug is written as info. Any other
  // name, including case variants and "warning", writes nothing.
  for (const char* level : {"debug", "info", "warn", "error", "warning", "INFO", "Warn", "trace", ""}) {
    Logf(level, "L", level, extra);
  }
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : lines(file_)) {
    auto j = json::Json::parse(l);
    got.emplace_back(j["message"], j["level"]);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"1", "info"},     {"2", "warn"},    {"3", "error"}, {"4", "info"},  {"5", "warn"},
      {"6", "error"},    {"debug", "info"}, {"info", "info"}, {"warn", "warn"}, {"error", "error"}};
  EXPECT_EQ(got, want);
}

TEST_F(LoggerTest, ExtraFieldsBoundedAt4096Bytes) {
  // {"k":"<n characters>"} encodes to n + 8 bytes.
  Infof("T", "m", {{"k", std::string(4087, 'a')}});
  Infof("T", "m", {{"k", std::string(4088, 'a')}});
  // Escapes count in encoded bytes and a cut may split one: 1000 x "<" is 6000 bytes.
  Infof("T", "m", {{"k", std::string(1000, '<')}});
  auto ls = lines(file_);
  ASSERT_EQ(ls.size(), 3u);
  auto kept = json::Json::parse(ls[0])["extra"];
  // 4087 characters encode to 4095 bytes, just under the bound, so the value is kept as given.
  EXPECT_EQ(kept["k"].get<std::string>().size(), 4087u);
  auto cut = json::Json::parse(ls[1])["extra"];
  ASSERT_EQ(cut.size(), 1u);
  // At exactly 4096 bytes the whole encoding moves into "truncated".
  EXPECT_TRUE(cut["truncated"] == R"({"k":")" + std::string(4088, 'a') + R"("})");
  EXPECT_EQ(cut["truncated"].get<std::string>().size(), 4096u);
  // The truncated string holds the leading 4096 bytes of the escaped encoding, not of the raw
  // text, so escapes fill it four times faster.
  auto escaped = json::Json::parse(ls[2])["extra"]["truncated"].get<std::string>();
  EXPECT_EQ(escaped.size(), 4096u);
  EXPECT_TRUE(escaped.starts_with(R"({"k":"\u003c\u003c)"));
}

TEST_F(LoggerTest, ReservedAndUnencodableFields) {
  // "__tag" is dropped without changing the line's tag, and an Error under "error" becomes its
  // message.
  Errorf("Tag", "m", {{"error", orvane::Error("dial tcp: refused")}, {"__tag", "Other"}, {"n", 1}});
  Errorf("Tag", "m", {{"error", "plain <text>"}});
  // A non-string "error" value is kept as it is.
  Errorf("Tag", "m", {{"error", 42}});
  // A NaN makes the whole extra unencodable, so it is replaced by a single "error" holding the
  // marshal message and "good" is lost too.
  Errorf("Tag", "m", {{"bad", std::nan("")}, {"good", 1}});
  // A null Json writes an empty extra object.
  Infof("Tag", "m", json::Json());  // absent map
  auto ls = lines(file_);
  ASSERT_EQ(ls.size(), 5u);
  auto j0 = json::Json::parse(ls[0]);
  EXPECT_EQ(j0["tag"], "Tag");
  EXPECT_EQ(j0["extra"], (json::Json{{"error", "dial tcp: refused"}, {"n", 1}}));
  EXPECT_EQ(json::Json::parse(ls[1])["extra"], (json::Json{{"error", "plain <text>"}}));
  // The raw line escapes < inside extra strings as well as in the message.
  EXPECT_NE(ls[1].find(R"("error":"plain \u003ctext\u003e")"), std::string::npos);
  EXPECT_EQ(json::Json::parse(ls[2])["extra"], (json::Json{{"error", 42}}));
  EXPECT_EQ(json::Json::parse(ls[3])["extra"], (json::Json{{"error", "json: unsupported value: NaN"}}));
  EXPECT_TRUE(ls[4].ends_with(R"("extra":{}})")) << ls[4];
}

TEST_F(LoggerTest, ConcurrentCallersNeverInterleave) {
  // 1200 lines with 200-byte padding from four threads: any write not done as one unit would break
  // lines or mix their order.
  constexpr int kThreads = 4, kEach = 300;
  {
    // The jthreads join as this block ends, so every line is written before the file is read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Infof("T", "m", {{"t", t}, {"i", i}, {"pad", std::string(200, 'p')}});
      });
    }
  }
  auto ls = lines(file_);
  ASSERT_EQ(ls.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  std::string prev;
  for (const auto& l : ls) {
    auto j = json::Json::parse(l);  // throws on a broken line
    const int t = j["extra"]["t"];
    // Next holds the index expected from each thread, so each thread's lines must appear in the
    // order it sent them.
    EXPECT_EQ(j["extra"]["i"], next[static_cast<size_t>(t)]++);
    // Time stamps are taken under the writing lock, so the file is in time order.
    auto ts = ParseTimestamp(j["timestamp"].get<std::string>());
    ASSERT_TRUE(ts);
    if (!prev.empty()) {
      EXPECT_LE(*ParseTimestamp(prev), *ts);
    }
    // Keeps the previous timestamp text so each line is compared with the one before it.
    prev = j["timestamp"];
  }
}

TEST(Logger, UnwritableFolderIsReportedNotFatal) {
  ScopedEnv appData("APPDATA", "/tmp/orvane-logger-test-appdata");
  TempDir dir;
  // A regular file sits where the folder must be, so the log folder can never be created and every
  // write fails.
  orvane::testing::WriteFile(dir.file("blocker"), "a file where the folder should be");
  auto cfg = config::Config::FromText(R"({"logs": {"dir": ")" + dir.file("blocker") + R"(/log"}})");
  ASSERT_TRUE(cfg);
  Configure(**cfg, "agent.json", false);
  ::testing::internal::CaptureStderr();
  Info("T", "first");
  Info("T", "second");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Each failed call writes one stderr line naming the file, and logging carries on.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("agent.json"), std::string::npos) << err;
}

TEST(RedactUrlSecrets, CredentialQueryValuesAreMasked) {
  // Masking applies only inside a URL's query, and only to non-empty values of credential-like
  // keys matched as whole names, so "tokens" and "keyframe" stay. Other parameters and fragments
  // are kept.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://cdn.example/a.mp4?token=abc123&w=10", "https://cdn.example/a.mp4?token=****&w=10"},
      {"https://pop.example/p?id=7&access_token=x.y.z#frag", "https://pop.example/p?id=7&access_token=****#frag"},
      {"https://s.example/o?X-Amz-Signature=ff00&X-Amz-Credential=AK%2F1&X-Amz-Date=2026",
       "https://s.example/o?X-Amz-Signature=****&X-Amz-Credential=****&X-Amz-Date=2026"},
      {"Get \"https://a.example/x?api_key=k1&sig=s1\": timeout", "Get \"https://a.example/x?api_key=****&sig=****\": timeout"},
      {"two https://a/?key=1 and https://b/?password=2&q", "two https://a/?key=**** and https://b/?password=****&q"},
      // Not a credential, not a query, or nothing to hide: left as it is.
      {"https://a.example/x?id=5&monkey_business=ok", "https://a.example/x?id=5&monkey_business=ok"},
      {"https://a.example/x?tokens=5&keyframe=1", "https://a.example/x?tokens=5&keyframe=1"},
      {"a=b&token=c outside any URL", "a=b&token=c outside any URL"},
      {"https://a.example/x?token=&n=1", "https://a.example/x?token=&n=1"},
      {"https://a.example/x?token", "https://a.example/x?token"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactUrlSecrets(in), want) << in;
}

TEST_F(LoggerTest, UrlSecretsNeverReachTheFile) {
  // The message, a string field and a string in an array inside an object are all masked; the
  // non-string count is untouched.
  Warningf("AssetCacher", "Failed to cache https://m.example/v?token=T0P",
           {{"url", "https://m.example/v.mp4?sig=S3CR3T&w=1"},
            {"nested", {{"list", {"https://p.example/?auth=A1"}}}},
            {"count", 3}});
  const std::string text = ReadFile(file_);
  // No secret may appear anywhere in the raw file text, not just in the parsed fields.
  for (std::string_view secret : {"T0P", "S3CR3T", "A1\""}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  auto line = onlyLine();
  EXPECT_EQ(line["message"], "Failed to cache https://m.example/v?token=****");
  EXPECT_EQ(line["extra"]["url"], "https://m.example/v.mp4?sig=****&w=1");
  EXPECT_EQ(line["extra"]["nested"]["list"][0], "https://p.example/?auth=****");
  EXPECT_EQ(line["extra"]["count"], 3);
}

TEST(Timestamp, FormatAndParse) {
  using namespace std::chrono;
  const auto base = Clock::time_point(seconds(1700000000));  // 2023-11-14T22:13:20Z
  struct Case {
    const char* tz;
    Clock::duration frac;
    const char* text;
  };
  // The text shows the fraction with trailing zeros dropped and the offset of the zone set by TZ,
  // and parsing it gives back the exact instant.
  const Case cases[] = {
      {"UTC0", {}, "2023-11-14T22:13:20Z"},
      {"UTC0", milliseconds(120), "2023-11-14T22:13:20.12Z"},
      {"UTC0", nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
      {"IST-5:30", milliseconds(5), "2023-11-15T03:43:20.005+05:30"},
      {"<-03>3", {}, "2023-11-14T19:13:20-03:00"},
  };
  for (const auto& c : cases) {
    // ScopedEnv restores TZ on leaving each iteration; the tzset after the loop reloads the
    // restored zone.
    ScopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(FormatTimestamp(base + c.frac), c.text);
    auto back = ParseTimestamp(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, base + c.frac) << c.text;
  }
  ::tzset();
  // These are rejected: a missing time or zone, a space separator, an invalid month, an empty
  // fraction, an offset without a colon, trailing text, and years outside the accepted range.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0530", "2023-11-14T22:13:20Zx",
                          "4910-12-31T23:45:00Z", "1500-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane::logger
