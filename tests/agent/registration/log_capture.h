/*
 * Captures the process logger's output in memory for tests. The constructor installs a
 * mutex-guarded Sink as the logger's sink, and the destructor installs a fresh empty Sink in its
 * place. lines() parses each stored line as JSON, messages() reduces them to "level|message", and
 * raw() joins the stored text.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/logger.h"

namespace orvane::testing {

// Sends the process logger's lines to memory for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logger::ConfigureSink(sink_, ""); }
  // A new empty sink takes over, so lines logged after this object is gone are not added to this
  // capture.
  ~LogCapture() { logger::ConfigureSink(std::make_shared<Sink>(), ""); }

  std::vector<json::Json> lines() const {
    std::lock_guard lock(sink_->mu);
    std::vector<json::Json> out;
    // Every stored line must be a JSON object; parsing happens while the lock is held, so a writer
    // cannot change the vector meanwhile.
    for (const auto& l : sink_->lines) out.push_back(json::Json::parse(l));
    return out;
  }
  // "level|message" of every line, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // lines() takes the lock itself, so this method holds no lock of its own.
    for (const auto& l : lines()) out.push_back(l["level"].get<std::string>() + "|" + l["message"].get<std::string>());
    return out;
  }
  std::string raw() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    // The lines are joined as written, with no separator added.
    for (const auto& l : sink_->lines) out += l;
    return out;
  }

 private:
  struct Sink final : logger::Sink {
    // Logging threads may call this at any time, hence the lock; the empty result reports success.
    Status Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      return {};
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvane::testing
