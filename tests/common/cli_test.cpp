/*
 * Tests the command-line parser FlagSet against the agent's own options: single- and double-dash
 * forms, values after '=' or in the next argument, booleans, where option parsing stops, errors,
 * help and the usage text. Options binds its fields to flags when built, so each case parses into
 * a fresh instance. The secret flag is never passed and must keep its default.
 */
#include <gtest/gtest.h>

#include "common/cli.h"

namespace orvane::cli {
namespace {

// The agent's option set.
struct Options {
  std::string config, deviceName, secret;
  bool autoRegister = false;
  // flags is declared after the fields it points to, so the constructor can register their
  // addresses.
  FlagSet flags{"agent"};
  Options() {
    flags.StringVar(&config, "config", "", "Agent config file");
    flags.BoolVar(&autoRegister, "auto-register", false, "[Optional] Whether or not to auto-register the agent.");
    flags.StringVar(&deviceName, "device-name", "", "[Required with -auto-register] Device name for auto-registration.");
    flags.StringVar(&secret, "media-owner-secret", "none", "Secret");
  }
};

TEST(FlagSet, ParsesGoStyleOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string config, deviceName;
    bool autoRegister;
    std::vector<std::string> rest;
  };
  // A value may start with a dash or contain '='. "-config=" gives an empty value, and a repeated
  // flag keeps the last value. "T" counts as true. Parsing stops at the first non-option; a lone
  // "-" is kept in the remaining arguments, while "--" is dropped.
  const Case cases[] = {
      {{}, "", "", false, {}},
      {{"-config", "c.json"}, "c.json", "", false, {}},
      {{"--config=c.json"}, "c.json", "", false, {}},
      {{"-config=a=b"}, "a=b", "", false, {}},
      {{"-config="}, "", "", false, {}},
      {{"-config", "-auto-register"}, "-auto-register", "", false, {}},
      {{"-auto-register"}, "", "", true, {}},
      {{"--auto-register=false", "-device-name", "Lobby 1"}, "", "Lobby 1", false, {}},
      {{"-auto-register=T", "x"}, "", "", true, {"x"}},
      // A boolean takes no separate value: "false" is the first non-option.
      {{"-auto-register", "false", "-config", "c"}, "", "", true, {"false", "-config", "c"}},
      {{"-config", "c", "run", "-auto-register"}, "c", "", false, {"run", "-auto-register"}},
      {{"-", "-config", "c"}, "", "", false, {"-", "-config", "c"}},
      {{"--", "-config", "c"}, "", "", false, {"-config", "c"}},
      {{"-config", "a", "-config", "b"}, "b", "", false, {}},
  };
  for (const auto& c : cases) {
    Options o;
    auto outcome = o.flags.Parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(outcome.ok()) << label << ": " << outcome.error;
    EXPECT_EQ(o.config, c.config) << label;
    EXPECT_EQ(o.deviceName, c.deviceName) << label;
    EXPECT_EQ(o.autoRegister, c.autoRegister) << label;
    EXPECT_EQ(o.flags.Args(), c.rest) << label;
    // media-owner-secret is never given, so it keeps its registered default "none".
    EXPECT_EQ(o.secret, "none") << label;
  }
  Options o;
  ASSERT_TRUE(o.flags.Parse({"-config", "x"}).ok());
  // IsSet is true only for flags named on the command line, not for ones left at their default.
  EXPECT_TRUE(o.flags.IsSet("config"));
  EXPECT_FALSE(o.flags.IsSet("auto-register"));
}

TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string error;
  };
  using K = ParseOutcome::Kind;
  // Three dashes or an empty name are bad syntax, and "yes" is not a boolean. Any help flag gives
  // Help with no error, even after other flags. An unknown flag after a non-option is never
  // parsed, so it is Ok.
  const Case cases[] = {
      {{"-foo"}, K::Error, "flag provided but not defined: -foo"},
      {{"--foo=1"}, K::Error, "flag provided but not defined: -foo"},
      {{"-config"}, K::Error, "flag needs an argument: -config"},
      {{"-auto-register=yes"}, K::Error, "invalid boolean value \"yes\" for -auto-register: parse error"},
      {{"---config"}, K::Error, "bad flag syntax: ---config"},
      {{"-=x"}, K::Error, "bad flag syntax: -=x"},
      {{"-h"}, K::Help, ""},
      {{"--help"}, K::Help, ""},
      {{"-config", "c", "-help"}, K::Help, ""},
      {{"x", "-foo"}, K::Ok, ""},
  };
  for (const auto& c : cases) {
    Options o;
    auto outcome = o.flags.Parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(outcome.kind, c.kind) << label;
    EXPECT_EQ(outcome.error, c.error) << label;
  }
}

TEST(FlagSet, UsageListsEveryOptionWithItsHelp) {
  Options o;
  bool on = true;
  std::string s;
  // Flags can still be added after construction, and they appear in the usage text too.
  o.flags.BoolVar(&on, "v", true, "verbose");
  o.flags.StringVar(&s, "x", "", "two\nlines");
  // Flags are sorted by name. A flag that takes a text shows the word "string" and puts its help
  // on the next line after four spaces and a tab, one such line per help line. The one-letter
  // boolean -v keeps its help on the same line. Defaults other than empty or false are shown in
  // parentheses, with text quoted.
  EXPECT_EQ(o.flags.Usage(),
            "Usage of agent:\n"
            "  -auto-register\n"
            "    \t[Optional] Whether or not to auto-register the agent.\n"
            "  -config string\n"
            "    \tAgent config file\n"
            "  -device-name string\n"
            "    \t[Required with -auto-register] Device name for auto-registration.\n"
            "  -media-owner-secret string\n"
            "    \tSecret (default \"none\")\n"
            "  -v\tverbose (default true)\n"
            "  -x string\n"
            "    \ttwo\n"
            "    \tlines\n");
}

}  // namespace
}  // namespace orvane::cli
