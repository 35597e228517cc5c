/*
 * Checks severities against the fixed table and converts events to and from JSON. ToJson writes
 * the five keys in a fixed order, while FromJson treats a missing or null key as an empty field or
 * a zero time and rejects a non-object or a wrongly typed key with an Invalid error.
 */
#include "event/event.h"

#include <algorithm>

namespace orvane::event {

bool IsKnownSeverity(std::string_view severity) {
  return std::find(kSeverities.begin(), kSeverities.end(), severity) != kSeverities.end();
}

json::OrderedJson Event::ToJson() const {
  return json::OrderedJson{
      {"name", name}, {"source", source}, {"severity", severity}, {"message", message}, {"eventTime", eventTime}};
}

Result<Event> Event::FromJson(const json::Json& value) {
  if (!value.is_object()) return Fail("event: not a JSON object", Error::Kind::Invalid);
  Event e;
  // Null counts as absent, so {"name": null} leaves the name empty instead of failing.
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(std::string("event: \"") + key + "\" is not a text", Error::Kind::Invalid);
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"name", &e.name}, std::pair{"source", &e.source},
                            std::pair{"severity", &e.severity}, std::pair{"message", &e.message}}) {
    if (auto s = text(key, *field); !s) return Fail(s.error());
  }
  if (auto it = value.find("eventTime"); it != value.end() && !it->is_null()) {
    // A fractional value such as 1.5 fails here, since only integral JSON numbers are accepted.
    if (!it->is_number_integer()) return Fail("event: \"eventTime\" is not an integer", Error::Kind::Invalid);
    e.eventTime = it->get<int64_t>();
  }
  return e;
}

}  // namespace orvane::event
