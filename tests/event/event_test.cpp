/*
 * Tests the event record: JSON encoding in declared field order with <, & and > escaped, a round
 * trip through FromJson, rejection of wrong field types, and the known severity names.
 */
#include "event/event.h"

#include <gtest/gtest.h>

namespace orvane::event {
namespace {

TEST(Event, EncodesInDeclaredOrderAndReadsBack) {
  Event e{"content-rendered", "uas", "info", "<a&b>", 1700000000123};
  EXPECT_EQ(json::MustMarshal(e.ToJson()),
            R"({"name":"content-rendered","source":"uas","severity":"info",)"
            R"("message":"\u003ca\u0026b\u003e","eventTime":1700000000123})");
  auto back = Event::FromJson(json::Json::parse(json::MustMarshal(e.ToJson())));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, e);
}

TEST(Event, FromJsonRejectsWrongTypes) {
  // A non-object, a field of the wrong type and a fractional eventTime are rejected. Missing
  // fields are allowed.
  for (const char* text : {R"([])", R"({"name":5})", R"({"eventTime":"x"})", R"({"eventTime":1.5})"}) {
    EXPECT_FALSE(Event::FromJson(json::Json::parse(text)).has_value()) << text;
  }
  EXPECT_TRUE(Event::FromJson(json::Json::parse(R"({"name":"ab-c"})")).has_value());
}

TEST(Event, SeverityTable) {
  // Severity names are matched case-sensitively.
  for (auto s : {"info", "warning", "critical"}) EXPECT_TRUE(IsKnownSeverity(s)) << s;
  for (auto s : {"", "Info", "error", "debug"}) EXPECT_FALSE(IsKnownSeverity(s)) << s;
}

}  // namespace
}  // namespace orvane::event
