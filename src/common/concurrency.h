#pragma once

// The few shared primitives that tasks use to hand work to one another and to
// wait with a way out. Modules use these rather than ad-hoc condition variables.

#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

using SteadyClock = std::chrono::steady_clock;

// A bounded FIFO that producers and consumers share. Closing wakes everyone:
// Send then fails, Receive drains what is left and then returns nullopt.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False when the channel is closed.
  bool Send(T value) {
    std::unique_lock l(mu_);
    notFull_.wait(l, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks. False when full or closed.
  bool TrySend(T value) {
    std::lock_guard l(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until an item arrives or the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  // Like Receive, giving up after the timeout.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds timeout) {
    std::unique_lock l(mu_);
    notEmpty_.wait_for(l, timeout, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard l(mu_);
    return popLocked();
  }

  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Cancellation with an optional deadline and request-scoped values, shared by
// the task that cancels and the tasks that wait. A child is cancelled with its
// parent and never outlives the parent's deadline.
class Context : public std::enable_shared_from_this<Context> {
 public:
  static std::shared_ptr<Context> Background() { return std::shared_ptr<Context>(new Context(nullptr)); }

  std::shared_ptr<Context> WithCancel() { return child(std::nullopt); }
  std::shared_ptr<Context> WithTimeout(std::chrono::nanoseconds d) {
    return child(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
  }
  std::shared_ptr<Context> WithValue(std::string key, std::any value) {
    auto c = child(std::nullopt);
    c->values_[std::move(key)] = std::move(value);
    return c;
  }

  void Cancel() { cancelWith("context canceled"); }

  // Whether the context is cancelled or past its deadline.
  bool Done() const {
    std::lock_guard l(mu_);
    return doneLocked();
  }

  // "context canceled" or "context deadline exceeded"; "" while not done.
  std::string Err() const {
    std::lock_guard l(mu_);
    if (!reason_.empty()) return reason_;
    if (deadline_ && SteadyClock::now() >= *deadline_) return "context deadline exceeded";
    return "";
  }

  std::optional<SteadyClock::time_point> Deadline() const { return deadline_; }

  // Sleeps for d unless the context ends first; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const {
    auto until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
    std::unique_lock l(mu_);
    if (deadline_ && *deadline_ < until) until = *deadline_;
    cv_.wait_until(l, until, [&] { return !reason_.empty(); });
    return doneLocked();
  }

  // Blocks until the context ends.
  void Wait() const {
    std::unique_lock l(mu_);
    if (deadline_) {
      cv_.wait_until(l, *deadline_, [&] { return !reason_.empty(); });
    } else {
      cv_.wait(l, [&] { return !reason_.empty(); });
    }
  }

  // The value under key here or in an ancestor; nullptr when absent.
  const std::any* Value(const std::string& key) const {
    for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
      auto it = c->values_.find(key);
      if (it != c->values_.end()) return &it->second;
    }
    return nullptr;
  }

  template <typename T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

 private:
  explicit Context(std::shared_ptr<Context> parent) : parent_(std::move(parent)) {}

  std::shared_ptr<Context> child(std::optional<SteadyClock::time_point> deadline) {
    auto c = std::shared_ptr<Context>(new Context(shared_from_this()));
    c->deadline_ = deadline;
    if (deadline_ && (!c->deadline_ || *deadline_ < *c->deadline_)) c->deadline_ = deadline_;
    std::lock_guard l(mu_);
    if (!reason_.empty()) {
      c->reason_ = reason_;
    } else {
      children_.push_back(c);
    }
    return c;
  }

  void cancelWith(const std::string& reason) {
    std::vector<std::weak_ptr<Context>> kids;
    {
      std::lock_guard l(mu_);
      if (!reason_.empty()) return;
      reason_ = reason;
      kids.swap(children_);
      cv_.notify_all();
    }
    for (auto& w : kids) {
      if (auto c = w.lock()) c->cancelWith(reason);
    }
  }

  bool doneLocked() const { return !reason_.empty() || (deadline_ && SteadyClock::now() >= *deadline_); }

  std::shared_ptr<Context> parent_;
  std::optional<SteadyClock::time_point> deadline_;
  std::map<std::string, std::any> values_;  // fixed after construction
  mutable std::mutex mu_;                   // guards reason_ and children_
  mutable std::condition_variable cv_;
  std::string reason_;
  std::vector<std::weak_ptr<Context>> children_;
};

// A periodic tick that never queues more than one pending tick: a consumer that
// falls behind skips the ticks it missed. The period can change while running.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period) : period_(period), next_(SteadyClock::now() + cast(period)) {}

  // Waits for the next tick; false once Stop was called.
  bool Wait() {
    std::unique_lock l(mu_);
    while (!stopped_) {
      if (cv_.wait_until(l, next_, [&] { return stopped_ || reset_; })) {
        if (stopped_) return false;
        reset_ = false;
        continue;
      }
      const auto now = SteadyClock::now();
      if (now < next_) continue;
      // Late ticks are dropped: the next one is a full period from now at most.
      while (next_ <= now) next_ += cast(period_);
      return true;
    }
    return false;
  }

  void Reset(std::chrono::nanoseconds period) {
    std::lock_guard l(mu_);
    period_ = period;
    next_ = SteadyClock::now() + cast(period);
    reset_ = true;
    cv_.notify_all();
  }

  void Stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  static SteadyClock::duration cast(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<SteadyClock::duration>(d);
  }

  std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  std::chrono::nanoseconds period_;
  SteadyClock::time_point next_;
  bool stopped_ = false;
  bool reset_ = false;
};

}  // namespace orvane
