/*
 * Keeps the named status functions in a map behind a shared mutex. Register takes the write lock
 * and refuses a taken name. Collect takes the read lock and calls each function in name order.
 */
#include "agent/status/collector.h"

#include <map>
#include <mutex>

namespace orvane::status {
namespace {

class collector final : public Collector {
 public:
  Status Register(const std::string& name, CollectorFunc fn) override {
    std::unique_lock lock(mu_);
    if (funcs_.contains(name)) return Fail(std::string(kAlreadyRegistered));
    funcs_.emplace(name, std::move(fn));
    return {};
  }

  StatusMap Collect() override {
    std::shared_lock lock(mu_);  // functions run under the read lock: they must not Register
    StatusMap out = StatusMap::object();
    for (const auto& [name, fn] : funcs_) {
      // An empty std::function counts as giving no map and shows "N/A".
      auto result = fn ? fn() : std::nullopt;
      out[name] = result ? std::move(*result) : StatusMap("N/A");
    }
    return out;
  }

 private:
  std::shared_mutex mu_;  // guards funcs_
  std::map<std::string, CollectorFunc> funcs_;
};

}  // namespace

std::shared_ptr<Collector> NewCollector() { return std::make_shared<collector>(); }

}  // namespace orvane::status
