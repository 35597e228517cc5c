/*
 * Tests Config. FromText parses JSON text and rejects a config in which another folder setting
 * equals the cache folder. NewConfig with Init loads a file, and IsSet, GetString and GetBool look
 * up dotted keys whatever their case. Each test sets APPDATA through ScopedEnv because default
 * folders derive from it. load parses text and turns a failure into a test failure.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/config.h"
#include "common/paths.h"
#include "test_support.h"

namespace orvane::config {
namespace {

using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

// The data folder is fixed once per process; every test sees the same one.
class ConfigTest : public ::testing::Test {
 protected:
  ScopedEnv appData_{"APPDATA", "/tmp/orvane-config-test-appdata"};

  // On failure load returns nullptr after recording the error, so callers follow it with
  // ASSERT_TRUE.
  static std::shared_ptr<Config> load(const std::string& text) {
    auto cfg = Config::FromText(text);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message);
    return cfg ? *cfg : nullptr;
  }
};

TEST_F(ConfigTest, KeyLookupAndTextConversions) {
  // The text mixes nested objects, flat keys that contain dots and every JSON value type.
  auto cfg = load(R"({
    "LOGS": {"Dir": "/var/log/x"},
    "db.dir": "/flat/db",
    "a": {"b.c": {"d": "deep"}},
    "n": {"int": 12, "float": 1.5, "big": 1e21, "neg": -0.25, "t": true, "f": false,
          "arr": [1], "obj": {}, "nul": null}
  })");
  ASSERT_TRUE(cfg);
  struct Case {
    const char* key;
    bool set;
    const char* value;  // with the default "def"
  };
  // Keys match whatever their case. A flat "db.dir" is found by its full dotted name, and
  // "a.b.c.d" goes through the key "b.c". Numbers become plain text, with 1e21 written out in
  // full. Arrays and objects count as set but read as empty text. A null, or a path going on past
  // a text value, counts as unset and gives the default.
  const Case cases[] = {
      {"logs.dir", true, "/var/log/x"},
      {"LOGS.DIR", true, "/var/log/x"},
      {"db.dir", true, "/flat/db"},
      {"DB.Dir", true, "/flat/db"},
      {"a.b.c.d", true, "deep"},
      {"n.int", true, "12"},
      {"n.float", true, "1.5"},
      {"n.big", true, "1000000000000000000000"},
      {"n.neg", true, "-0.25"},
      {"n.t", true, "true"},
      {"n.f", true, "false"},
      {"n.arr", true, ""},
      {"n.obj", true, ""},
      {"n", true, ""},
      {"n.nul", false, "def"},
      {"n.missing", false, "def"},
      {"logs", true, ""},
      {"logs.dir.more", false, "def"},
      {"missing.key", false, "def"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfg->IsSet(c.key), c.set) << c.key;
    EXPECT_EQ(cfg->GetString(c.key, "def"), c.value) << c.key;
  }
}

TEST_F(ConfigTest, BoolConversions) {
  auto cfg = load(R"({"b": {
    "jt": true, "jf": false, "s1": "1", "st": "t", "sT": "T", "sTRUE": "TRUE", "strue": "true", "sTrue": "True",
    "s0": "0", "sfalse": "false", "smixed": "tRuE", "syes": "yes", "num1": 1, "num0": 0, "empty": "", "arr": [true]
  }})");
  ASSERT_TRUE(cfg);
  struct Case {
    const char* key;
    bool def;
    bool want;
  };
  // Strings "1", "t", "T", "TRUE", "true" and "True" read as true. Every other present value,
  // including "tRuE", "yes", numbers, empty text and arrays, reads as false rather than the
  // default. Only missing keys give the default.
  const Case cases[] = {
      {"b.jt", false, true},      {"b.jf", true, false},     {"b.s1", false, true},
      {"b.st", false, true},      {"b.sT", false, true},     {"b.sTRUE", false, true},
      {"b.strue", false, true},   {"b.sTrue", false, true},  {"b.s0", true, false},
      {"b.sfalse", true, false},  {"b.smixed", true, false}, {"b.syes", true, false},
      {"b.num1", true, false},    {"b.num0", true, false},   {"b.empty", true, false},
      {"b.arr", true, false},     {"b.missing", true, true}, {"b.missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfg->GetBool(c.key, c.def), c.want) << c.key << " default " << c.def;
  }
}

TEST_F(ConfigTest, CacheFolderMustBeUnique) {
  // Default folders lie under GetBasePath, and relative folders are taken from the current
  // directory, so the cases build their texts from both.
  const std::string base = paths::GetBasePath();
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string text;
    bool ok;
  };
  // Folders are compared after trailing slashes, doubled slashes and "." are removed and relative
  // paths are resolved, and key case is ignored. So each of the first four collides.
  const Case cases[] = {
      {R"({"cache": {"dir": "/d/c"}, "logs": {"dir": "/d/c"}})", false},
      {R"({"cache": {"dir": "/d/c/"}, "logs": {"dir": "/d//c"}})", false},
      {R"({"Cache": {"Dir": "/d/c"}, "DB": {"Dir": "/d/./c"}})", false},
      {R"({"cache": {"dir": "rel/c"}, "db": {"dir": ")" + cwd + R"(/rel/c"}})", false},
      // cache.dir unset: its default is what must not be shared.
      {R"({"registration": {"dir": ")" + base + R"(/cache"}})", false},
      // Only folders present in the file count, not other keys' defaults.
      {R"({"cache": {"dir": ")" + base + R"(/log"}})", true},
      {R"({"cache": {"dir": "/d/c"}, "logs": {"dir": "/d/l"}})", true},
      // Only one level below the top is looked at, and only texts.
      {R"({"cache": {"dir": "/d/c"}, "a": {"b": {"dir": "/d/c"}}})", true},
      {R"({"cache": {"dir": "/d/c", "other": "/d/c"}, "top": "/d/c", "x": {"n": 1, "l": ["/d/c"]}})", true},
      {R"({"cache.dir": "/d/c", "logs": {"dir": "/d/c"}})", false},
  };
  for (const auto& c : cases) {
    auto cfg = Config::FromText(c.text);
    EXPECT_EQ(cfg.has_value(), c.ok) << c.text;
    // The message is only checked when a config that should fail really failed.
    if (!c.ok && !cfg) {
      EXPECT_EQ(cfg.error().message, kCacheNotUnique) << c.text;
    }
  }
}

TEST_F(ConfigTest, InitReportsUnreadableAndMalformedFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* errorStart;
  };
  // Every case fails in Init, not in NewConfig. A missing file reports an "open" error. Empty
  // text, a top-level array and YAML are all parse errors.
  const Case cases[] = {
      {"missing.json", nullptr, "open "},
      {"comma.json", R"({"logs": {"dir": "/x"},})", "While parsing config: "},
      {"empty.json", "", "While parsing config: "},
      {"array.json", "[1, 2]", "While parsing config: "},
      {"yaml.yaml", "logs:\n  dir: /x\n", "While parsing config: "},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    if (c.content != nullptr) WriteFile(path, c.content);
    auto cfg = Config::NewConfig(path);
    ASSERT_TRUE(cfg) << c.name;
    auto st = (*cfg)->Init();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message.starts_with(c.errorStart)) << c.name << ": " << st.error().message;
    // The prefix alone is not enough: some detail must follow it.
    EXPECT_GT(st.error().message.size(), std::string_view(c.errorStart).size()) << c.name;
  }
}

TEST_F(ConfigTest, NamedFileIsLoaded) {
  TempDir dir;
  // The extension does not matter; the text is read as JSON, and the string "true" and the
  // camel-case key are both honoured.
  WriteFile(dir.file("settings.txt"), R"({"Checker": {"DisableUpdates": "true"}, "logs": {"dir": "/l"}})");
  auto cfg = Config::NewConfig(dir.file("settings.txt"));
  ASSERT_TRUE(cfg);
  ASSERT_TRUE((*cfg)->Init());
  EXPECT_TRUE((*cfg)->GetBool("checker.disableUpdates", false));
  EXPECT_EQ((*cfg)->GetString("logs.dir", "d"), "/l");
}

TEST_F(ConfigTest, NoFileBesideExecutableGivesDefaults) {
  // Test executables have no config.json beside them.
  ASSERT_FALSE(std::filesystem::exists(paths::Join(paths::ExecutableDir(), "config.json")));
  // An empty path looks for config.json beside the executable; with none there, File() is empty
  // and Init succeeds with nothing set.
  auto cfg = Config::NewConfig("");
  ASSERT_TRUE(cfg);
  EXPECT_FALSE((*cfg)->File().has_value());
  ASSERT_TRUE((*cfg)->Init());
  EXPECT_FALSE((*cfg)->IsSet("logs.dir"));
  EXPECT_EQ((*cfg)->GetString("logs.dir", "/default"), "/default");
  // With nothing loaded, GetBool returns the given default.
  EXPECT_TRUE((*cfg)->GetBool("checker.disableUpdates", true));
}

}  // namespace
}  // namespace orvane::config
