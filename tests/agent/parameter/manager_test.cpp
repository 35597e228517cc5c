/*
 * Tests the parameter manager from NewManager, which reads serialized client::Config bytes through
 * Update and serves the last accepted deployment to readers. validConfig builds one screen with
 * one zone whose strategy carries UAS and ad-serving application params of every protobuf Value
 * kind. Its screen params overlay those app params in the typed views. Tests check the exact parse
 * and validation errors and that a bad Update keeps the previous deployment. They also cover the
 * warnings and zero status before any deployment, typed conversion, the JSON form of the config in
 * the collector's "parameters" entry, start time on redeploy, and that concurrent readers see only
 * whole deployments.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/parameter/manager.h"
#include "agent/status/collector.h"
#include "../registration/log_capture.h"
#include "orvane/build_info.h"

namespace orvane::parameter {
namespace {

using google::protobuf::Value;
using orvane::testing::LogCapture;

Value num(double d) {
  Value v;
  v.set_number_value(d);
  return v;
}
Value str(const std::string& s) {
  Value v;
  v.set_string_value(s);
  return v;
}

// strategyId and name let tests tell deployments apart; screen "volume" is the text "11" while the
// UAS app has the number 3, so the overlay test can see which one wins.
client::Config validConfig(int64_t strategyId = 7, const std::string& name = "main") {
  client::Config c;
  c.set_account_id(42);
  auto* screen = c.add_screens();
  screen->set_name("s1");
  (*screen->mutable_screen_params())["venue"] = "v1";
  (*screen->mutable_screen_params())["volume"] = "11";
  auto* zone = screen->add_zones();
  zone->set_name("z1");
  auto* strategy = zone->mutable_strategy();
  strategy->set_id(strategyId);
  strategy->set_name(name);
  // Keyed by build::kUasAppName so GetUASParams finds these fields.
  auto& uas = (*strategy->mutable_application_params())[std::string(build::kUasAppName)];
  (*uas.mutable_fields())["slots"] = num(5);
  (*uas.mutable_fields())["volume"] = num(3);
  (*uas.mutable_fields())["enabled"].set_bool_value(true);
  (*uas.mutable_fields())["host"] = str("h.example");
  // A mixed list: the typed view keeps it as strings, and the test below expects the number 1 to
  // come out as an empty string.
  auto* list = (*uas.mutable_fields())["tags"].mutable_list_value();
  *list->add_values() = str("a");
  *list->add_values() = num(1);
  *list->add_values() = str("b");
  (*uas.mutable_fields())["nothing"].set_null_value(google::protobuf::NULL_VALUE);
  (*(*uas.mutable_fields())["nested"].mutable_struct_value()->mutable_fields())["k"] = num(1);
  // venue 9 is later replaced by the screen's text "v1".
  auto& ads = (*strategy->mutable_application_params())[std::string(build::kAdServingAppName)];
  (*ads.mutable_fields())["venue"] = num(9);
  (*ads.mutable_fields())["floor"] = num(0.25);
  return c;
}

std::string bytes(const client::Config& c) { return c.SerializeAsString(); }

TEST(ParameterManager, RejectsBadDeploymentsAndKeepsThePreviousOne) {
  auto collector = status::NewCollector();
  auto m = NewManager(*collector);
  // The first good deployment is named "kept" so that each later rejected Update can be checked
  // against it.
  ASSERT_TRUE(m->Update(bytes(validConfig(7, "kept"))));

  client::Config noZones = validConfig();
  noZones.mutable_screens(0)->clear_zones();
  // The added zone with strategy id 9 is swapped to the front and then loses its strategy, so a
  // later zone still has one; the expected error shows this still fails.
  client::Config firstZoneWithout = validConfig();
  {
    auto* zones = firstZoneWithout.mutable_screens(0)->mutable_zones();
    auto* second = zones->Add();
    second->mutable_strategy()->set_id(9);
    zones->SwapElements(0, 1);
    zones->Mutable(0)->clear_strategy();
  }
  // One screen with no zones, which fails on the zone check rather than the screen check.
  client::Config emptyScreen;
  emptyScreen.add_screens();
  client::Config noScreens;
  noScreens.set_account_id(3);

  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not protobuf", "\xff\xff\xff\xff", "proto: cannot parse invalid wire-format data"},
      {"truncated", bytes(validConfig()).substr(0, 20), "proto: cannot parse invalid wire-format data"},
      {"empty", "", "invalid config, missing screen in config"},
      {"no screens", bytes(noScreens), "invalid config, missing screen in config"},
      {"empty screen", bytes(emptyScreen), "invalid config, missing zone in config"},
      {"no zones", bytes(noZones), "invalid config, missing zone in config"},
      {"first zone without strategy", bytes(firstZoneWithout), "invalid config, missing strategy in config"},
      {"json", R"({"screens":[]})", "proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    auto st = m->Update(c.body);
    ASSERT_FALSE(st) << c.name;
    // The messages are compared exactly, including the shared text for every wire-format failure.
    EXPECT_EQ(st.error().message, c.error) << c.name;
  }
  // None of the failed updates replaced the "kept" deployment, and HasReceivedConfig stays true.
  EXPECT_EQ(m->GetStatus().name, "kept");
  EXPECT_EQ(m->GetStrategy()->id(), 7);
  EXPECT_TRUE(m->HasReceivedConfig());
}

TEST(ParameterManager, EmptyBeforeFirstDeployment) {
  auto collector = status::NewCollector();
  auto m = NewManager(*collector);
  LogCapture logs;
  // Before any deployment the typed UAS view is empty, and two warnings are logged, for app params
  // and then for screen params.
  EXPECT_TRUE(m->GetUASParams().empty());
  const auto msgs = logs.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0],
            "warn|Failed to get app params. Agent hasn't received a strategy yet. Some functions like ad serving "
            "will not work until a strategy is deployed.");
  EXPECT_EQ(msgs[1],
            "warn|Failed to get screen params. Agent hasn't received a strategy yet. Some functions like ad serving "
            "will not work until a strategy is deployed.");
  EXPECT_EQ(logs.lines()[0]["tag"], "ParameterManager");
  EXPECT_EQ(m->GetAppParams(), nullptr);
  EXPECT_EQ(m->GetScreenParams(), nullptr);
  EXPECT_EQ(m->GetStrategy(), nullptr);
  EXPECT_FALSE(m->HasReceivedConfig());
  EXPECT_EQ(json::MustMarshal(m->GetStatus().ToJson()), R"({"id":0,"name":"","startTime":""})");
  // Before a deployment the collector reports a null config and the zero timestamp.
  EXPECT_EQ(json::MustMarshal(collector->Collect()),
            R"({"parameters":{"config":null,"updateTime":"0001-01-01T00:00:00Z"}})");
}

TEST(ParameterManager, TypedParamsOverlaidByScreenParams) {
  auto collector = status::NewCollector();
  auto m = NewManager(*collector);
  ASSERT_TRUE(m->Update(bytes(validConfig())));
  // Capture starts after Update, so only the lines from the typed conversion below are counted.
  LogCapture logs;
  const Params uas = m->GetUASParams();
  // Keys are merged from app params and screen params, and screen values stay text; the list's
  // number became "".
  EXPECT_EQ(json::MustMarshal(ToJson(uas)),
            R"({"enabled":true,"host":"h.example","slots":5,"tags":["a","","b"],"venue":"v1","volume":"11"})");
  EXPECT_TRUE(std::holds_alternative<double>(uas.at("slots")));
  EXPECT_EQ(std::get<double>(uas.at("slots")), 5.0);
  EXPECT_EQ(std::get<std::string>(uas.at("volume")), "11");  // the screen's, as text

  // The null and the struct parameter are left out, each with a warning.
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  std::set<std::string> names;
  for (const auto& l : lines) {
    EXPECT_EQ(l["message"], "Failed to convert param to a typed value.");
    EXPECT_EQ(l["level"], "warn");
    names.insert(l["extra"]["paramName"].get<std::string>());
    // rfind with position 0 checks only that the error begins with this prefix.
    EXPECT_EQ(l["extra"]["error"].get<std::string>().rfind("Invalid param data type, &{", 0), 0u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"nested", "nothing"}));

  const Params ads = m->GetAdServingParams();
  // The ad-serving view gets the screen's "venue" and "volume" in place of or in addition to its
  // own, with "floor" kept as a number.
  EXPECT_EQ(json::MustMarshal(ToJson(ads)), R"({"floor":0.25,"venue":"v1","volume":"11"})");
  EXPECT_EQ(m->GetScreenParams()->at("venue"), "v1");
  // Two applications were deployed: UAS and ad serving.
  EXPECT_EQ(m->GetAppParams()->size(), 2u);
}

TEST(ParameterManager, TypedValueRules) {
  Value none;
  Value null;
  null.set_null_value(google::protobuf::NULL_VALUE);
  Value list;
  list.mutable_list_value();
  // An explicit null and a Value with no kind set give different messages; an empty list gives an
  // empty string list, and a very large number stays a double.
  EXPECT_EQ(GetTypedValue(null).error().message, "Invalid param data type, &{NULL_VALUE}.");
  EXPECT_EQ(GetTypedValue(none).error().message, "Invalid param data type, <nil>.");
  EXPECT_EQ(std::get<std::vector<std::string>>(*GetTypedValue(list)), std::vector<std::string>{});
  EXPECT_EQ(std::get<double>(*GetTypedValue(num(-1e21))), -1e21);
}

TEST(ParameterManager, StatusShowsConfigInItsJsonForm) {
  client::Config c;
  c.set_account_id(1);
  auto* screen = c.add_screens();
  screen->set_display(2);
  screen->mutable_dimension()->set_width(1920);
  auto* zone = screen->add_zones();
  auto* s = zone->mutable_strategy();
  s->set_id(5);
  s->mutable_scheduler()->set_name("sched");
  auto* spot1 = s->mutable_main()->add_spots();
  auto* content = spot1->mutable_content();
  content->set_content_type("image/png");
  content->add_conflicts_with("x");
  s->mutable_main()->add_spots()->set_application_name("com.example.app");
  s->mutable_main()->add_spots()->mutable_content_group()->set_name("g");
  s->mutable_main()->add_spots();
  s->mutable_fallback();
  auto& p = (*s->mutable_application_params())["app"];
  (*p.mutable_fields())["n"] = num(5);
  (*p.mutable_fields())["z"].set_null_value(google::protobuf::NULL_VALUE);
  (*(*p.mutable_fields())["l"].mutable_list_value()->add_values()) = str("<a>");

  auto collector = status::NewCollector();
  auto m = NewManager(*collector);
  ASSERT_TRUE(m->Update(bytes(c)));
  auto status = collector->Collect()["parameters"];
  EXPECT_EQ(json::MustMarshal(status["config"]),
            R"({"account_id":1,"screens":[{"dimension":{"width":1920},"display":2,"zones":[{"strategy":{)"
            R"("application_params":{"app":{"fields":{"l":{"Kind":{"ListValue":{"values":[{"Kind":{"StringValue":)"
            R"("\u003ca\u003e"}}]}}},"n":{"Kind":{"NumberValue":5}},"z":{"Kind":{"NullValue":0}}}}},)"
            R"("fallback":{},"id":5,"main":{"spots":[{"Spot":{"Content":{"conflicts_with":["x"],)"
            R"("content_type":"image/png"}}},{"Spot":{"ApplicationName":"com.example.app"}},)"
            R"({"Spot":{"ContentGroup":{"name":"g"}}},{"Spot":null}]},"scheduler":{"name":"sched"}}}]}]})");
  const std::string updateTime = status["updateTime"].get<std::string>();
  // updateTime must parse with the logger's timestamp parser.
  EXPECT_TRUE(logger::ParseTimestamp(updateTime).has_value()) << updateTime;
}

TEST(ParameterManager, RedeployMovesOnlyTheStartTime) {
  auto collector = status::NewCollector();
  auto m = NewManager(*collector);
  ASSERT_TRUE(m->Update(bytes(validConfig())));
  const auto first = collector->Collect()["parameters"];
  const auto status1 = m->GetStatus();
  auto keptStrategy = m->GetStrategy();
  ASSERT_TRUE(m->Update(bytes(validConfig())));
  const auto second = collector->Collect()["parameters"];
  const auto status2 = m->GetStatus();
  // Deploying the same bytes again leaves the reported config the same, and updateTime does not
  // move backwards.
  EXPECT_EQ(first["config"], second["config"]);
  EXPECT_LE(*logger::ParseTimestamp(first["updateTime"].get<std::string>()),
            *logger::ParseTimestamp(second["updateTime"].get<std::string>()));
  EXPECT_EQ(status1.id, 7);
  EXPECT_EQ(status2.name, "main");
  // "2024-05-01T10:20:30+02:00" or "...Z": whole seconds.
  EXPECT_TRUE(status2.startTime.size() == 20 || status2.startTime.size() == 25) << status2.startTime;
  EXPECT_EQ(status2.startTime.find('.'), std::string::npos);
  // The strategy pointer taken before the redeploy still points to a live object with the old
  // values.
  EXPECT_EQ(keptStrategy->name(), "main");  // a reader's snapshot stays valid
}

TEST(ParameterManager, ReadersSeeWholeDeployments) {
  auto collector = status::NewCollector();
  auto m = NewManager(*collector);
  const std::string a = bytes(validConfig(1, "one"));
  const std::string b = bytes(validConfig(2, "two"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Odd i deploys a (id 1, "one") and even i deploys b (id 2, "two"), 300 times in all.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(m->Update(i % 2 ? a : b));
    stop = true;
  });
  while (!stop) {
    const auto s = m->GetStatus();
    // Status must be the empty one from before the first deployment or a matching id and name
    // pair, never a mix of two deployments.
    EXPECT_TRUE((s.id == 0 && s.name.empty()) || (s.id == 1 && s.name == "one") || (s.id == 2 && s.name == "two"));
    if (auto strategy = m->GetStrategy()) {
      // Id 1 must come with name "one" and any other id without it.
      EXPECT_EQ(strategy->id() == 1, strategy->name() == "one");
    }
  }
  writer.join();
}

}  // namespace
}  // namespace orvane::parameter
