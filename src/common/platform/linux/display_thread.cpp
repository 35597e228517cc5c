#include "common/platform/linux/display_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::platform::display_thread {
namespace {

struct Job {
  std::function<void()> fn;
  std::mutex mu;  // guards state
  std::condition_variable cv;
  enum class State { Waiting, Running, Done, Abandoned } state = State::Waiting;
};

class Worker {
 public:
  bool Run(std::function<void()> fn, std::chrono::milliseconds limit) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kMaxWaiting) return false;
      queue_.push_back(job);
      if (!started_) {
        // Detached on purpose: a thread stuck inside Xlib must not hold up the
        // process's exit, and it owns nothing but the jobs it shares.
        std::thread([this] { loop(); }).detach();
        started_ = true;
      }
    }
    cv_.notify_one();
    std::unique_lock lock(job->mu);
    if (job->cv.wait_for(lock, limit, [&] { return job->state == Job::State::Done; })) return true;
    if (job->state == Job::State::Waiting) job->state = Job::State::Abandoned;
    return false;
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "display");
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard lock(job->mu);
        if (job->state == Job::State::Abandoned) continue;
        job->state = Job::State::Running;
      }
      job->fn();
      {
        std::lock_guard lock(job->mu);
        job->state = Job::State::Done;
      }
      job->cv.notify_all();
    }
  }

  std::mutex mu_;  // guards queue_ and started_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool started_ = false;
};

Worker& worker() {
  // One per process, like Xlib's own state; never destroyed, as its thread may be stuck.
  static auto* w = new Worker();
  return *w;
}

}  // namespace

bool Run(std::function<void()> job, std::chrono::milliseconds limit) { return worker().Run(std::move(job), limit); }

}  // namespace orvane::platform::display_thread
