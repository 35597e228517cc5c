/*
 * Holds the per-device flags as an immutable map behind a shared pointer. A reader copies the
 * pointer under mu_ and then reads without the lock. Update builds a new map with filter, swaps
 * the pointer and writes the file while still holding the lock. NewFlagsAt loads the file once and
 * registers a status callback that holds only a weak pointer, so the collector does not keep the
 * object alive and gets nothing once it is gone. Bool and Int are built on IsSet and String.
 */
#include "agent/flag/flags.h"

#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "agent/status/collector.h"
#include "common/config.h"
#include "common/files.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/paths.h"

namespace orvane::flag {
namespace {

using FlagMap = std::map<std::string, std::string, std::less<>>;

// These are the only names filter keeps: a switch only with the text "true", a value with any
// text.
constexpr std::array<std::string_view, 3> kSwitches = {kBindServerToAllInterfaces, kDisableWatchdog, kDisableAlerts};
constexpr std::array<std::string_view, 2> kValues = {kCheckPlayerSeconds, kSyslogFacility};

bool isSwitch(std::string_view name) {
  for (auto s : kSwitches) if (s == name) return true;
  return false;
}
bool isValue(std::string_view name) {
  for (auto v : kValues) if (v == name) return true;
  return false;
}

// Decodes a {"flags": {name: text}} body and keeps only the known flags,
// switches only with the value "true".
Result<FlagMap> filter(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  FlagMap out;
  // A JSON null body gives an empty map, just like a missing or null "flags".
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) {
    return Fail(fmt::format("cannot decode a JSON {} into the flags", parsed->type_name()), Error::Kind::Invalid);
  }
  auto it = parsed->find("flags");
  if (it == parsed->end() || it->is_null()) return out;
  if (!it->is_object()) {
    return Fail(fmt::format("cannot decode a JSON {} into \"flags\"", it->type_name()), Error::Kind::Invalid);
  }
  for (auto f = it->begin(); f != it->end(); ++f) {
    // One non-text value fails the whole body, and none of its flags apply.
    // {"--disable-alerts":true} fails because true is a JSON boolean, not the text "true".
    if (!f->is_string()) {
      return Fail(fmt::format("cannot decode a JSON {} into the value of flag \"{}\"", f->type_name(), f.key()),
                  Error::Kind::Invalid);
    }
    const auto& value = f->get_ref<const std::string&>();
    // {"--disable-watchdog":"false"} is dropped, while {"--check-player-seconds":"abc"} is kept
    // and only Int rejects it later.
    if ((isSwitch(f.key()) && value == "true") || isValue(f.key())) out.emplace(f.key(), value);
  }
  return out;
}

class flags final : public Flags {
 public:
  explicit flags(std::string file) : file_(std::move(file)) {}

  std::pair<bool, bool> Bool(std::string_view name) override {
    // A switch is stored only when its text is "true", so being present means it is on.
    const bool set = IsSet(name);
    return {set, set};
  }

  std::pair<int64_t, bool> Int(std::string_view name) override {
    auto [text, found] = String(name);
    if (!found) return {0, false};
    // Like a signed base-10 parse: one optional sign, then digits only.
    std::string_view digits = text;
    // from_chars accepts '-' but not '+', so one '+' is stripped here and "+-5" is refused. "+30"
    // gives 30, "-30" gives -30, "30s" fails the end check, and "" or an out-of-range number fails
    // on ec.
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
      if (!digits.empty() && digits.front() == '-') return {0, false};
    }
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (ec != std::errc() || end != digits.data() + digits.size()) return {0, false};
    return {value, true};
  }

  // The transparent std::less<> lets a string_view be looked up without building a string.
  bool IsSet(std::string_view name) override { return snapshot()->contains(name); }

  std::pair<std::string, bool> String(std::string_view name) override {
    auto map = snapshot();
    auto it = map->find(name);
    if (it == map->end()) return {"", false};
    return {it->second, true};
  }

  Status Update(std::string_view body) override {
    auto next = filter(body);
    if (!next) return Fail(next.error());
    std::lock_guard lock(mu_);
    // Readers holding the old snapshot keep that map alive until they drop it.
    flags_ = std::make_shared<const FlagMap>(std::move(*next));
    // If saving fails, the new flags stay in memory while the file keeps the old ones, and the
    // error is returned.
    return save();
  }

  void init() {
    auto content = files::ReadAll(file_);
    // A missing file, unreadable file or bad content leaves the empty default map, and no message
    // is logged.
    if (!content) return;
    auto loaded = filter(*content);
    if (!loaded) return;
    std::lock_guard lock(mu_);
    flags_ = std::make_shared<const FlagMap>(std::move(*loaded));
  }

  status::StatusMap collect() {
    status::StatusMap out = status::StatusMap::object();
    const auto map = snapshot();  // kept alive for the loop
    for (const auto& [k, v] : *map) out[k] = v;
    return out;
  }

 private:
  std::shared_ptr<const FlagMap> snapshot() {
    std::lock_guard lock(mu_);
    return flags_;
  }

  // Caller holds mu_, so two updates cannot write their files out of order.
  Status save() {
    json::Json map = json::Json::object();  // sorted names; {} when empty
    for (const auto& [k, v] : *flags_) map[k] = v;
    auto text = json::Marshal(json::Json{{"flags", map}});
    if (!text) {
      logger::Warningf(kTag, "Failed to save flags.", {{"error", text.error().message}});
      return Fail(text.error());
    }
    if (auto st = files::WriteAtomic(file_, *text, 0644); !st) {
      logger::Warningf(kTag, "Failed to save flags.", {{"error", st.error().message}});
      return st;
    }
    return {};
  }

  const std::string file_;
  std::mutex mu_;  // guards the flags_ pointer (the map itself is never changed) and the save
  std::shared_ptr<const FlagMap> flags_ = std::make_shared<const FlagMap>();
};

}  // namespace

std::shared_ptr<Flags> NewFlagsAt(const std::string& file, status::Collector& collector) {
  auto f = std::make_shared<flags>(file);
  f->init();
  // A weak pointer, so that the registration does not keep the flags alive. Register's result is
  // ignored.
  std::weak_ptr<flags> weak = f;
  (void)collector.Register(std::string(kStatusName), [weak]() -> std::optional<status::StatusMap> {
    if (auto self = weak.lock()) return self->collect();
    return std::nullopt;
  });
  return f;
}

std::shared_ptr<Flags> NewFlags(const config::Config& cfg, status::Collector& collector) {
  // An explicit "flags.file" is cleaned; the default path is not.
  const std::string file = cfg.IsSet("flags.file") ? paths::Clean(cfg.GetString("flags.file", ""))
                                                   : paths::Join(paths::GetBasePath(), "flags");
  return NewFlagsAt(file, collector);
}

}  // namespace orvane::flag
