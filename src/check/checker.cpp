/*
 * Supervises one peer executable. Start polls the peer's status URL on each tick and queues the
 * result, Update queues an explicit install request, and a single processing thread takes requests
 * from the bounded queue one at a time. Each step uses the poll, whether the executable exists and
 * whether a process runs it to decide: restart the peer, install a downloaded executable, or only
 * record its pid and version. pid_ and version_ are shared with callers under mu_. lastChange_ and
 * changedInStep_ belong to the processing thread and let it drop polls older than its last restart
 * or replacement.
 */
#include "check/checker.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/concurrency.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/paths.h"

namespace orvane::check {
namespace {

namespace fs = std::filesystem;

// One queued unit of work for the processing task.
struct UpdateReq {
  // Update requests always carry details, taken from the poll or, when the poll failed, from the
  // last recorded pid and version, so only a failed timed poll leaves this empty.
  std::optional<TargetDetails> details;  // absent when a timed poll failed
  std::optional<Error> err;              // the poll's error
  // Receives the step's error, if any, and is closed after the step.
  std::shared_ptr<Channel<Error>> ech;
  // Only timed polls can be dropped as stale; Update requests are acted on unless the context has
  // ended.
  bool timed = false;
  SteadyClock::time_point polledAt = SteadyClock::now();
};

constexpr size_t kQueueSize = 10;

class checker : public Checker {
 public:
  explicit checker(CheckerConfig cfg)
      : updater_(NewUpdater(cfg.name, cfg.tmpDir)),
        statusUrl_(cfg.statusUrl.empty() ? constants::StatusUrl(cfg.port) : cfg.statusUrl),
        path_(cfg.path),
        oldPath_(cfg.path + ".old"),
        name_(cfg.name),
        updateReqs_(kQueueSize),
        processManager_(NewProcessManager(cfg.name, cfg.eventFn)),
        eventFn_(cfg.eventFn),
        disableUpdates_(cfg.disableUpdates),
        interval_(cfg.interval),
        ctx_(cfg.ctx ? cfg.ctx : Context::Background()) {
    // The hash of the executable as installed at construction; tryToRestore compares against it. A
    // missing executable only logs, leaving hash_ empty.
    auto h = CalcHash(path_);
    if (h) {
      hash_ = *h;
    } else {
      logger::Warningf(name_, kHashFailed, {{"error", h.error().message}, {"path", path_}});
    }
  }

  // Registers through a weak pointer so the collector does not keep the checker alive; once the
  // checker is destroyed the callback yields nullopt.
  void registerCollector(const std::shared_ptr<status::Collector>& collector, std::weak_ptr<checker> self) {
    if (!collector) return;
    (void)collector->Register(name_, [self]() -> std::optional<status::StatusMap> {
      if (auto c = self.lock()) return c->Collect();
      return std::nullopt;
    });
  }

  void Start() override {
    started_ = true;
    std::jthread processing([this] { startProcessing(); });
    Ticker ticker(interval_);
    // Ends the ticker when the context ends; cancelling `running` releases the
    // stopper when the loop ends for another reason. It sleeps until then.
    auto running = ctx_->WithCancel();
    std::jthread stopper([&ticker, running] {
      running->Wait();
      ticker.Stop();
    });
    while (ticker.Wait()) {
      auto polled = GetStatus(statusUrl_);
      UpdateReq req;
      if (polled) {
        req.details = *polled;
      } else {
        req.err = polled.error();
      }
      // Capacity 1 lets the processing thread post one error without a waiting reader; nobody
      // reads a timed poll's channel.
      req.ech = std::make_shared<Channel<Error>>(1);
      req.timed = true;
      req.polledAt = SteadyClock::now();
      if (!updateReqs_.Send(std::move(req))) break;
    }
    // Cancelling releases the stopper, and closing the queue makes the processing loop's Receive
    // come back empty once drained, so both jthreads can be joined when Start returns.
    running->Cancel();
    updateReqs_.Close();
  }

  Status Update(const UpdateResponse& response) override {
    // Before Start no processing thread drains the queue, so nothing would ever answer the reply
    // channel.
    if (!started_) return {};
    // A failed poll still queues the request, with the last recorded pid and version plus the
    // poll's error; process then restarts an installed peer instead of updating it.
    auto polled = GetStatus(statusUrl_);
    TargetDetails details;
    {
      std::lock_guard l(mu_);
      details.pid = polled ? polled->pid : pid_;
      details.version = polled ? polled->version : version_;
    }
    details.update = response;
    UpdateReq req;
    req.details = details;
    if (!polled) req.err = polled.error();
    auto ech = std::make_shared<Channel<Error>>(1);
    req.ech = ech;
    if (!updateReqs_.Send(std::move(req))) return Fail("checker stopped", Error::Kind::Closed);
    // Blocks until the processing thread sends the step's error or closes the channel, which it
    // does after every request, skipped ones included.
    if (auto err = ech->Receive()) return Fail(*err);
    return {};
  }

  status::StatusMap Collect() override {
    std::lock_guard l(mu_);
    return status::StatusMap{{"pid", pid_}, {"version", version_}, {"hash", hash_}, {"disableUpdates", disableUpdates_}};
  }

 private:
  void startProcessing() {
    while (auto req = updateReqs_.Receive()) {
      // After the context ends, remaining requests are drained unprocessed so that blocked Update
      // callers are released.
      if (ctx_->Done()) {
        req->ech->Close();
        continue;
      }
      // Polls queued while an earlier step restarted or replaced the peer
      // describe a process that is gone; acting on them would restart or
      // reinstall again. The next tick polls afresh.
      if (req->timed && req->polledAt < lastChange_) {
        // Example: a poll taken at t=10 s that waited in the queue while a restart ended at t=12 s
        // is closed here unanswered.
        req->ech->Close();
        continue;
      }
      const bool running = processManager_->IsRunning(path_);
      struct stat sb {};
      const bool installed = ::stat(path_.c_str(), &sb) == 0;
      logger::Infof(name_, "Starting a new update cycle",
                    {{"data", req->details ? json::Json::parse(json::MustMarshal(req->details->ToJson())) : json::Json(nullptr)},
                     {"running", running},
                     {"installed", installed},
                     {"error", req->err ? json::Json(req->err->message) : json::Json(nullptr)}});
      auto st = process(req->details, req->err, installed, running);
      // lastChange_ marks the end of the step, not its start, so polls queued during a slow
      // download or restart are discarded as well.
      if (changedInStep_) {
        lastChange_ = SteadyClock::now();
        changedInStep_ = false;
      }
      if (!st) {
        logger::Warningf(name_, "Update cycle failed", {{"error", st.error().message}});
        emit(event::kAgentUpdateCycleFailed, st.error().message, event::kWarning);
        // The error goes into the capacity-1 channel before Close; Update's Receive sees it, while
        // a timed poll's channel just drops it.
        req->ech->TrySend(st.error());
      }
      req->ech->Close();
    }
  }

  // Notes that the peer's process or executable changed (processing task only).
  void changed() { changedInStep_ = true; }

  // First match wins. An installed executable whose poll failed or that no process runs is killed
  // and restarted. A failed poll with the executable absent but a process running is left alone.
  // Otherwise the poll's pid and version are recorded, and an update is tried when updates are
  // enabled and either the executable is absent or the offered version differs from the reported
  // one.
  Status process(const std::optional<TargetDetails>& details, const std::optional<Error>& err, bool installed,
                 bool running) {
    const bool failed = err.has_value();
    if (installed && failed) return killAndRun();
    if (installed && !running) return killAndRun();
    if (!installed && failed && running) return {};
    // Update rules.
    if (!details) return {};
    {
      std::lock_guard l(mu_);
      // A zero pid or empty version keeps the previously recorded value.
      if (details->pid > 0) pid_ = details->pid;
      if (!details->version.empty()) version_ = details->version;
    }
    if (disableUpdates_) return {};
    if (!installed) return update(*details);
    if (details->update && details->update->version != details->version) return update(*details);
    return {};
  }

  Status killAndRun() {
    // A failing Kill, such as process not found when the peer is down, is only logged; the start
    // still happens.
    if (auto st = processManager_->Kill(path_); !st) {
      logger::Warningf(name_, "Failed to kill the process.", {{"error", st.error().message}, {"pid", lastPid()}});
    }
    return run();
  }

  Status run() {
    // Marked before starting, so even a failed start makes earlier polls stale.
    changed();
    auto pid = processManager_->Start(path_);
    if (!pid) return Fail(pid.error());
    std::lock_guard l(mu_);
    pid_ = *pid;
    return {};
  }

  // The update step: download and verify, stop the peer, back up, replace
  // (restoring on failure), start.
  Status update(const TargetDetails& details) {
    std::string current;
    {
      std::lock_guard l(mu_);
      current = version_;
    }
    // An empty path means there is nothing to install, such as when no update was offered; the
    // peer is then left untouched.
    auto file = updater_->Update(current, details.update);
    if (!file) return Fail(file.error());
    if (file->empty()) return {};

    changed();
    if (auto st = processManager_->Kill(path_); !st) {
      logger::Warningf(name_, "Failed to kill the process, will still continue with update.",
                       {{"error", st.error().message}, {"pid", lastPid()}, {"updateFile", *file}});
    }
    std::error_code ec;
    // The current executable is moved to path.old before replacing it; if that backup fails the
    // step stops rather than overwrite the only copy.
    if (fs::exists(path_, ec)) {
      if (auto st = renameExe(path_, oldPath_); !st) {
        emit(event::kAgentUpdateBackupFailed, fmt::format("exe: {}, err: {}", path_, st.error().message), event::kWarning);
        logger::Warningf(name_, "Unable to backup the existing executable, can't continue with update",
                         {{"error", st.error().message}});
        return st;
      }
    }
    if (auto st = renameExe(*file, path_); !st) {
      emit(event::kAgentUpdateFailed, fmt::format("exe: {}, err: {}", path_, st.error().message), event::kWarning);
      logger::Warningf(name_, "Unable to replace the existing executable, will restore the backup",
                       {{"error", st.error().message}});
      // Returns the restore's result without starting the peer; a later poll then finds an
      // installed executable with no process and restarts it.
      return tryToRestore();
    }
    emit(event::kAgentUpdateCompleted, fmt::format("exe: {}, version: {}", path_, details.update->version), event::kInfo);
    return run();
  }

  Status tryToRestore() {
    // If path_ already holds the executable hashed at construction nothing is copied; otherwise
    // the backup is copied back, since path_ may be missing or partly written.
    if (auto h = CalcHash(path_); h && !h->empty() && *h == hash_) return {};
    return copyFile(oldPath_, path_);
  }

  static Status copyFile(const std::string& src, const std::string& dst) {
    // Copies in 1 MiB chunks; a short read ends the loop, and ferror tells a read error from end
    // of file.
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(src.c_str(), "rb"), &std::fclose);
    if (!in) return Fail(fmt::format("open {}: {}", src, std::strerror(errno)));
    const bool existed = fs::exists(dst);
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(dst.c_str(), "wb"), &std::fclose);
    if (!out) return Fail(fmt::format("open {}: {}", dst, std::strerror(errno)));
    if (!existed) ::chmod(dst.c_str(), 0755);
    std::vector<char> buf(1 << 20);
    for (;;) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
      if (n > 0 && std::fwrite(buf.data(), 1, n, out.get()) != n) {
        return Fail(fmt::format("write {}: {}", dst, std::strerror(errno)));
      }
      if (n < buf.size()) {
        if (std::ferror(in.get())) return Fail(fmt::format("read {}: {}", src, std::strerror(errno)));
        break;
      }
    }
    if (std::fflush(out.get()) != 0) return Fail(fmt::format("write {}: {}", dst, std::strerror(errno)));
    // Released before fclose so the deleter does not close it twice, and so a failing close, which
    // can surface delayed write errors, is reported.
    FILE* raw = out.release();
    if (std::fclose(raw) != 0) return Fail(fmt::format("close {}: {}", dst, std::strerror(errno)));
    return {};
  }

  // Renames over the destination and makes it executable. The download
  // folder may lie on another file system than the executable: then the
  // file is copied next to the destination first and renamed from there.
  static Status renameExe(const std::string& src, const std::string& dst) {
    if (std::rename(src.c_str(), dst.c_str()) != 0) {
      // EXDEV means the two paths lie on different file systems; any other rename error is final.
      if (errno != EXDEV) return Fail(fmt::format("rename {} {}: {}", src, dst, std::strerror(errno)));
      // Staged beside dst so the final rename stays within one file system and replaces dst in one
      // step.
      const std::string staged = dst + ".new";
      if (auto st = copyFile(src, staged); !st) {
        std::remove(staged.c_str());
        return st;
      }
      if (std::rename(staged.c_str(), dst.c_str()) != 0) {
        const int err = errno;
        std::remove(staged.c_str());
        return Fail(fmt::format("rename {} {}: {}", src, dst, std::strerror(err)));
      }
      std::remove(src.c_str());
    }
    if (::chmod(dst.c_str(), 0755) != 0) return Fail(fmt::format("chmod {}: {}", dst, std::strerror(errno)));
    return {};
  }

  int64_t lastPid() {
    std::lock_guard l(mu_);
    return pid_;
  }

  void emit(std::string_view name, const std::string& message, std::string_view severity) {
    if (eventFn_) eventFn_(std::string(name), message, std::string(severity));
  }

  std::shared_ptr<Updater> updater_;
  const std::string statusUrl_;
  std::mutex mu_;  // guards pid_ and version_
  int64_t pid_ = 0;
  std::string version_;
  std::string hash_;  // fixed after construction
  const std::string path_;
  const std::string oldPath_;
  const std::string name_;
  std::atomic<bool> started_{false};
  Channel<UpdateReq> updateReqs_;
  std::shared_ptr<ProcessManager> processManager_;
  event::EventFunc eventFn_;
  const bool disableUpdates_;
  const std::chrono::nanoseconds interval_;
  std::shared_ptr<Context> ctx_;
  // Starts at the clock's epoch, so no poll is dropped before the first change.
  SteadyClock::time_point lastChange_{};  // end of the last step that changed the peer; processing task only
  bool changedInStep_ = false;            // processing task only
};

}  // namespace

std::string TmpDirFromConfig(const config::Config& cfg) {
  return cfg.GetString("updater.tmpDir", paths::Join(paths::GetTempDir(), "orvane-updater"));
}

std::shared_ptr<Checker> NewChecker(CheckerConfig config) {
  auto collector = config.collector;
  // The collector is copied out first, as config is moved into the checker.
  auto c = std::make_shared<checker>(std::move(config));
  c->registerCollector(collector, c);
  return c;
}

}  // namespace orvane::check
