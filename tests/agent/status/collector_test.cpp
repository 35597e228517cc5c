/*
 * Checks the status collector's output: an empty registry marshals to "{}", a second registration
 * under a taken name fails with "module already registered" while the first function keeps
 * answering, and a module whose function returns no map is shown as "N/A".
 */
#include <gtest/gtest.h>

#include "agent/status/collector.h"
#include "common/json.h"

namespace orvane::status {
namespace {

TEST(Collector, EmptyRegistryCollectsToEmptyObject) {
  auto c = NewCollector();
  EXPECT_EQ(json::MustMarshal(c->Collect()), "{}");
}

TEST(Collector, SecondRegistrationIsRefusedAndFirstStays) {
  auto c = NewCollector();
  ASSERT_TRUE(c->Register("flags", [] { return StatusMap{{"n", 1}}; }));
  auto second = c->Register("flags", [] { return StatusMap{{"n", 2}}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "module already registered");
  EXPECT_EQ(c->Collect()["flags"]["n"], 1);
}

TEST(Collector, AbsentMapShowsAsNA) {
  auto c = NewCollector();
  ASSERT_TRUE(c->Register("b", [] { return std::optional<StatusMap>{}; }));
  ASSERT_TRUE(c->Register("a", [] { return StatusMap{{"x", "y"}}; }));
  // The expected text lists "a" before "b" even though "b" was registered first.
  EXPECT_EQ(json::MustMarshal(c->Collect()), R"({"a":{"x":"y"},"b":"N/A"})");
}

}  // namespace
}  // namespace orvane::status
