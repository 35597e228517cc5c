/*
 * Tests the Registrator from NewRegistrator, which creates its storage folder, loads the stored
 * identity from the registration file, and reads a media owner secret from secret.json. Update,
 * SetRegistered and SetIdAndCode write changes back. Fixture gives each test a temporary directory
 * and a new collector on each open(), so a second open() acts as a restart over the same files.
 * The cases check log messages, collector JSON, file contents and mode, and what happens with
 * missing or corrupt files, bad bodies, a failed save and a folder that cannot be made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/registration/registrator.h"
#include "agent/status/collector.h"
#include "common/config.h"
#include "log_capture.h"
#include "test_support.h"

namespace orvane::registration {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
using orvane::testing::ReadFile;

struct Fixture {
  TempDir dir;
  // The folder does not exist yet, so the first open() must create it.
  std::string folder = dir.path() + "/storage";
  std::string file = folder + "/registration.json";
  std::shared_ptr<status::Collector> collector = status::NewCollector();

  std::shared_ptr<Registrator> open() {
    // A new collector for each open() means Collect reports only the newest registrator's status.
    collector = status::NewCollector();
    return NewRegistrator(folder, file, *collector);
  }
};

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(Registrator, FirstStartCreatesFolderAndStartsEmpty) {
  Fixture f;
  LogCapture logs;
  auto r = f.open();
  EXPECT_TRUE(exists(f.folder));
  EXPECT_EQ(r->Id(), "");
  EXPECT_EQ(r->Code(), "");
  EXPECT_FALSE(r->IsRegistered());
  EXPECT_EQ(r->MediaOwnerSecret(), "");
  // With no files, both reads fail with warnings, and every value starts empty.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "warn|Unable to read the registration file. This may not be a real problem.",
                                 "warn|Unable to read the media_owner_secret file. This may not be a real problem."}));
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l["tag"], "Registrator");
    EXPECT_TRUE(l["extra"].contains("error"));
  }
  EXPECT_EQ(json::MustMarshal(f.collector->Collect()),
            R"({"registration":{"code":"","id":"","registered":false}})");
}

TEST(Registrator, LoadsOnlyTheStoredFormAndRejectsCorruptFilesWhole) {
  struct Case {
    std::string content;
    std::string id, code;
    bool registered;
    std::string message;
  };
  const std::string corrupt = "warn|Corrupted registration file. Expected to get new data from server.";
  // Only the "client."-prefixed keys are loaded and unknown keys are ignored; the unprefixed keys
  // sent in bodies load nothing but still count as found, while malformed JSON or a wrong value
  // type discards the whole file.
  const std::vector<Case> cases = {
      {R"({"client.id":"dev-1","client.code":"c1","client.registered":true})", "dev-1", "c1", true,
       "info|Registration data found"},
      {R"({"client.id":"dev-1","extra":[1,2]})", "dev-1", "", false, "info|Registration data found"},
      {R"({"id":"dev-1","code":"c1","registered":true})", "", "", false, "info|Registration data found"},
      {R"({"client.id":"dev-1","client.code":"c1")", "", "", false, corrupt},  // truncated
      {"", "", "", false, corrupt},
      {"not json", "", "", false, corrupt},
      {"[1]", "", "", false, corrupt},
      {R"({"client.id":"dev-1","client.registered":"yes"})", "", "", false, corrupt},
      {R"({"client.id":7,"client.code":"c1"})", "", "", false, corrupt},
  };
  for (const auto& c : cases) {
    Fixture f;
    WriteFile(f.file, c.content);
    LogCapture logs;
    auto r = f.open();
    EXPECT_EQ(r->Id(), c.id) << c.content;
    EXPECT_EQ(r->Code(), c.code) << c.content;
    EXPECT_EQ(r->IsRegistered(), c.registered) << c.content;
    ASSERT_FALSE(logs.messages().empty());
    // Only the first message is compared; it is the one about the registration file.
    EXPECT_EQ(logs.messages()[0], c.message) << c.content;
  }
}

TEST(Registrator, SecretIsReadButNeverLoggedOrReported) {
  struct Case {
    std::string content;
    std::string secret;
    std::string message;  // of the second log line
  };
  // Truncated JSON or a non-string value gives the corrupt-file warning and an empty secret; a
  // file without the key gives an empty secret and no second warning.
  const std::vector<Case> cases = {
      {R"({"mediaOwnerSecret":"s3cr3t-value"})", "s3cr3t-value", ""},
      {R"({"mediaOwnerSecret":"s3cr3t-value")", "", "warn|Corrupted media owner secret file."},
      {R"({"mediaOwnerSecret":"s3cr3t-value)", "", "warn|Corrupted media owner secret file."},
      {R"({"mediaOwnerSecret":12})", "", "warn|Corrupted media owner secret file."},
      {R"({"other":"s3cr3t-value"})", "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    WriteFile(f.folder + "/secret.json", c.content);
    LogCapture logs;
    auto r = f.open();
    EXPECT_EQ(r->MediaOwnerSecret(), c.secret) << c.content;
    auto msgs = logs.messages();
    ASSERT_GE(msgs.size(), 1u);
    if (c.message.empty()) {
      // The single message here is the warning about the missing registration file.
      EXPECT_EQ(msgs.size(), 1u) << c.content;
    } else {
      ASSERT_EQ(msgs.size(), 2u);
      EXPECT_EQ(msgs[1], c.message);
    }
    // The secret must not appear in any log line or in the collector's status, whatever the file
    // held.
    EXPECT_EQ(logs.raw().find("s3cr3t"), std::string::npos) << logs.raw();
    EXPECT_EQ(json::MustMarshal(f.collector->Collect()).find("s3cr3t"), std::string::npos);
    // Reading the secret leaves secret.json untouched.
    EXPECT_EQ(ReadFile(f.folder + "/secret.json"), c.content);
  }
}

TEST(Registrator, IdentityLifecycleSurvivesRestarts) {
  Fixture f;
  {
    auto r = f.open();
    ASSERT_TRUE(r->Update(R"({"id":"dev-1","code":"c1"})"));
    // Update stores the body's id and code under the prefixed keys, with registered false.
    EXPECT_EQ(ReadFile(f.file), R"({"client.id":"dev-1","client.code":"c1","client.registered":false})");
    ASSERT_TRUE(r->SetRegistered());
    EXPECT_EQ(ReadFile(f.file), R"({"client.id":"dev-1","client.code":"c1","client.registered":true})");
    struct stat st{};
    ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
    // The saved file has mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  {
    LogCapture logs;
    auto r = f.open();
    EXPECT_EQ(r->Id(), "dev-1");
    EXPECT_TRUE(r->IsRegistered());
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    // The load message lists id, code and registered as extra fields.
    EXPECT_EQ(json::MustMarshal(lines[0]["extra"]), R"({"code":"c1","id":"dev-1","registered":true})");

    // Same id and code: nothing written, still confirmed. The "registered"
    // of the body is never taken over.
    ::unlink(f.file.c_str());
    // The file was deleted first, so its absence afterwards shows that an unchanged id and code
    // cause no write.
    ASSERT_TRUE(r->Update(R"({"id":"dev-1","code":"c1","registered":false})"));
    EXPECT_TRUE(r->IsRegistered());
    EXPECT_FALSE(exists(f.file));

    // SetRegistered rewrites even when already confirmed.
    ASSERT_TRUE(r->SetRegistered());
    EXPECT_TRUE(exists(f.file));

    // A body without id or code clears both, resets registered to false, and writes the cleared
    // values.
    ASSERT_TRUE(r->Update(R"({"registered":true})"));
    EXPECT_EQ(r->Id(), "");
    EXPECT_FALSE(r->IsRegistered());
    EXPECT_EQ(ReadFile(f.file), R"({"client.id":"","client.code":"","client.registered":false})");

    // Checked after the reopen below: the new id and code are stored with registered false.
    ASSERT_TRUE(r->SetIdAndCode("dev-2", "AUTO"));
  }
  auto r = f.open();
  EXPECT_EQ(r->Id(), "dev-2");
  EXPECT_EQ(r->Code(), "AUTO");
  EXPECT_FALSE(r->IsRegistered());
  EXPECT_EQ(json::MustMarshal(f.collector->Collect()),
            R"({"registration":{"code":"AUTO","id":"dev-2","registered":false}})");
}

TEST(Registrator, BadBodiesChangeNothing) {
  Fixture f;
  auto r = f.open();
  ASSERT_TRUE(r->Update(R"({"id":"dev-1","code":"c1"})"));
  ASSERT_TRUE(r->SetRegistered());
  const std::string before = ReadFile(f.file);
  // Empty, unterminated, non-object, wrongly typed, trailing-text and 65536-deep nested bodies
  // must each fail with a non-empty message.
  for (const std::string& body : std::vector<std::string>{std::string(""), std::string("{"), std::string("[]"), std::string("\"id\""),
                                 std::string(R"({"id":5,"code":"c2"})"), std::string(R"({"id":"d","code":null,"registered":"x"})"),
                                 std::string(R"({"id":"dev-2","code":"c2"} trailing)"),
                                 std::string(1 << 16, '[')}) {
    auto st = r->Update(body);
    EXPECT_FALSE(st) << body.substr(0, 40);
    if (!st) {
      EXPECT_FALSE(st.error().message.empty());
    }
  }
  EXPECT_EQ(r->Id(), "dev-1");
  EXPECT_TRUE(r->IsRegistered());
  // None of the failed updates rewrote the file.
  EXPECT_EQ(ReadFile(f.file), before);
}

TEST(Registrator, FailedSaveKeepsNewValuesInMemoryOnly) {
  Fixture f;
  auto r = f.open();
  ASSERT_TRUE(r->Update(R"({"id":"dev-1","code":"c1"})"));
  ::unlink(f.file.c_str());
  ASSERT_EQ(::mkdir(f.file.c_str(), 0755), 0);  // the file's place is taken: no rename over it
  LogCapture logs;
  auto st = r->SetIdAndCode("dev-2", "c2");
  ASSERT_FALSE(st);
  // The save fails and is logged, but the new id is already in memory.
  EXPECT_EQ(r->Id(), "dev-2");
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"warn|Failed to save registration data."}));
  EXPECT_FALSE(r->SetRegistered());
  // SetRegistered reports the failed save, yet the in-memory flag is set.
  EXPECT_TRUE(r->IsRegistered());
}

TEST(Registrator, FolderThatCannotBeMadeEndsTheProcess) {
  TempDir dir;
  WriteFile(dir.file("plain"), "x");
  auto collector = status::NewCollector();
  // The folder would sit under a regular file, so it cannot be made; the process exits with code 2
  // and this message prefix.
  EXPECT_EXIT(NewRegistrator(dir.file("plain") + "/sub", dir.file("plain") + "/sub/registration.json", *collector),
              ::testing::ExitedWithCode(2), "Unable to create directory " + dir.file("plain") + "/sub. err: ");
}

TEST(Registrator, WithDefaultsUsesConfiguredFolder) {
  TempDir dir;
  // APPDATA points into the temporary directory so the default folder below lands there.
  testing::ScopedEnv env("APPDATA", dir.path().c_str());
  auto collector = status::NewCollector();
  // The doubled and trailing slashes still resolve to dir/reg/registration.json.
  auto cfg = config::Config::FromText(R"({"registration": {"dir": ")" + dir.path() + R"(//reg/"}})");
  ASSERT_TRUE(cfg);
  auto r = NewRegistratorWithDefaults(**cfg, *collector);
  ASSERT_TRUE(r->SetIdAndCode("a", "b"));
  EXPECT_TRUE(exists(dir.path() + "/reg/registration.json"));

  auto empty = config::Config::FromText("{}");
  ASSERT_TRUE(empty);
  collector = status::NewCollector();
  r = NewRegistratorWithDefaults(**empty, *collector);
  ASSERT_TRUE(r->SetIdAndCode("a", "b"));
  // Without registration.dir the file goes to a default storage folder under APPDATA.
  EXPECT_TRUE(exists(dir.path() + "/Orvane/Agent/storage/registration.json"));
}

}  // namespace
}  // namespace orvane::registration
