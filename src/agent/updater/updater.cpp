/*
 * Parses the server's update descriptor, a JSON object with optional "agent" and "watchdog"
 * objects whose flat keys are slash-joined paths. From each part it builds an UpdateResponse for
 * this platform and arch. The agent's response is stored for GetUpdateResponse; the watchdog's is
 * handed to the checker once the lock is released. Each accepted descriptor is recorded with its
 * time for the "updater" status function.
 */
#include "agent/updater/updater.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "common/json.h"
#include "common/logger.h"
#include "common/platform.h"
#include "common/semver.h"
#include "orvane/build_info.h"

namespace orvane::updater {
namespace {

constexpr std::string_view kPlatform = "win32";

// A string entry of the object; anything else counts as missing.
std::optional<std::string> entry(const json::Json& obj, const std::string& key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// With prefix "agent", version "1.2.3" and arch "x64", it reads "agent/version", then
// "agent/1.2.3/win32/x64/url" and ".../checksum". Any missing or non-text entry gives nullopt.
std::optional<check::UpdateResponse> responseOf(const json::Json& obj, std::string_view prefix, const std::string& arch) {
  auto version = entry(obj, fmt::format("{}/version", prefix));
  if (!version) return std::nullopt;
  auto url = entry(obj, fmt::format("{}/{}/{}/{}/url", prefix, *version, kPlatform, arch));
  if (!url) return std::nullopt;
  auto checksum = entry(obj, fmt::format("{}/{}/{}/{}/checksum", prefix, *version, kPlatform, arch));
  if (!checksum) return std::nullopt;
  return check::UpdateResponse{*url, *version, *checksum};
}

class updater : public Updater {
 public:
  explicit updater(UpdaterConfig cfg)
      : arch_(cfg.arch.empty() ? platform::Arch() : cfg.arch),
        checker_(std::move(cfg.checker)),
        version_(cfg.version.empty() ? std::string(build::kVersion) : cfg.version) {}

  // Copies the stored response under the lock and compares without it. Running 1.2.0 against
  // announced 1.3.0 returns the response; an equal, older or unparsable version gives nullopt.
  std::optional<check::UpdateResponse> GetUpdateResponse() override {
    std::optional<check::UpdateResponse> r;
    {
      std::lock_guard l(mu_);
      r = updateResponse_;
    }
    if (!r) return std::nullopt;
    auto announced = semver::Parse(r->version);
    auto running = semver::Parse(version_);
    if (!announced || !running) return std::nullopt;
    if (semver::Compare(*running, *announced) < 0) return r;
    return std::nullopt;
  }

  Status Update(std::string_view body) override {
    auto parsed = json::Parse(body);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->is_object()) return Fail(fmt::format("json: cannot unmarshal {} into Go value of type updater.UpdateData", parsed->type_name()), Error::Kind::Invalid);
    json::Json agent = nullptr, watchdog = nullptr;
    // If several keys match after lowercasing, the last one in the object's iteration order wins.
    // A non-object, non-null value returns before anything is stored.
    for (auto [key, slot] : {std::pair<const char*, json::Json*>{"agent", &agent}, {"watchdog", &watchdog}}) {
      // Keys match without regard to case, as the server's decoder does.
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        std::string k = it.key();
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (k != key) continue;
        if (!it->is_null() && !it->is_object()) {
          return Fail(fmt::format("json: cannot unmarshal {} into Go struct field UpdateData.{} of type map[string]interface {{}}", it->type_name(), key), Error::Kind::Invalid);
        }
        *slot = *it;
      }
    }
    std::optional<check::UpdateResponse> watchdogResponse;
    {
      std::lock_guard l(mu_);
      lastData_ = json::Json{{"agent", agent}, {"watchdog", watchdog}};
      lastUpdateTime_ = std::chrono::system_clock::now();
      // An incomplete agent part keeps the previous announcement, while lastData_ is always
      // replaced.
      if (auto r = responseOf(agent, "agent", arch_)) updateResponse_ = std::move(r);
      watchdogResponse = responseOf(watchdog, "watchdog", arch_);
    }
    // Called outside mu_, so a long install blocks only this caller and not Collect or
    // GetUpdateResponse.
    if (watchdogResponse && checker_) {
      // Outcome reported by the checker's own logs and events.
      (void)checker_->Update(*watchdogResponse);
    }
    return {};
  }

  status::StatusMap Collect() override {
    std::lock_guard l(mu_);
    return status::StatusMap{
        {"data", lastData_},
        {"updateTime", lastUpdateTime_ ? logger::FormatTimestamp(*lastUpdateTime_) : std::string("0001-01-01T00:00:00Z")}};
  }

 private:
  const std::string arch_;
  std::shared_ptr<check::Checker> checker_;
  const std::string version_;
  std::mutex mu_;  // guards lastData_, lastUpdateTime_, updateResponse_
  json::Json lastData_ = json::Json{{"agent", nullptr}, {"watchdog", nullptr}};
  std::optional<std::chrono::system_clock::time_point> lastUpdateTime_;
  std::optional<check::UpdateResponse> updateResponse_;
};

}  // namespace

std::shared_ptr<Updater> NewUpdater(UpdaterConfig config, Status* registration) {
  // The collector is copied out before config is moved into the updater.
  auto collector = config.collector;
  auto u = std::make_shared<updater>(std::move(config));
  if (collector) {
    std::weak_ptr<updater> weak = u;
    auto st = collector->Register("updater", [weak]() -> std::optional<status::StatusMap> {
      if (auto self = weak.lock()) return self->Collect();
      return std::nullopt;
    });
    // The registration status is written only when a collector was given and `registration` is
    // non-null.
    if (registration) *registration = st;
  }
  return u;
}

}  // namespace orvane::updater
