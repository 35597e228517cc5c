#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace orvane::ads {

// A map from text ids that keeps at most `capacity` entries, dropping the
// oldest insertion first. Not locked: its owner guards it.
template <typename V>
class BoundedMap {
 public:
  explicit BoundedMap(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Stores the value; returns the id dropped to make room, if any.
  std::optional<std::string> Put(const std::string& id, V value) {
    if (auto it = items_.find(id); it != items_.end()) {
      order_.erase(it->second.seq);
      items_.erase(it);
    }
    std::optional<std::string> dropped;
    if (items_.size() >= capacity_) {
      auto oldest = order_.begin();
      dropped = oldest->second;
      items_.erase(oldest->second);
      order_.erase(oldest);
    }
    const uint64_t seq = ++seq_;
    items_.emplace(id, item{std::move(value), seq});
    order_.emplace(seq, id);
    return dropped;
  }

  std::optional<V> Take(const std::string& id) {
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    V v = std::move(it->second.value);
    order_.erase(it->second.seq);
    items_.erase(it);
    return v;
  }

  size_t Size() const { return items_.size(); }

  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& [id, it] : items_) f(id, it.value);
  }

 private:
  struct item {
    V value;
    uint64_t seq;
  };
  size_t capacity_;
  std::map<std::string, item> items_;
  std::map<uint64_t, std::string> order_;  // oldest first
  uint64_t seq_ = 0;
};

}  // namespace orvane::ads
