#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace orvane::config {
class Config;
}

// The process-wide structured logger: one JSON object per line
// ({"message","level","tag","timestamp","extra"}) in a size-rotated file.
// Messages are fixed texts; variable data goes into the extra fields.
namespace orvane::logger {

using Fields = json::Json;  // an object; keys are written sorted

// Destination of formatted lines; implementations lock for themselves.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Reads `logs.dir` (default: data folder joined with "log"), creates it, and
// sends every later line to the rotating file `fileName` in that folder (and
// to standard output as well when console is true).
void Configure(const config::Config& cfg, std::string_view fileName, bool console);

// Sends lines to the given sink instead, keeping `filePath` as the file that
// Find reads. For tests and tools.
void ConfigureSink(std::shared_ptr<Sink> sink, std::string filePath);

// Full path of the current log file ("" before Configure).
std::string CurrentFile();

void Info(std::string_view tag, std::string_view message);
void Infof(std::string_view tag, std::string_view message, const Fields& extra);
void Warning(std::string_view tag, std::string_view message);
void Warningf(std::string_view tag, std::string_view message, const Fields& extra);
void Error(std::string_view tag, std::string_view message);
void Errorf(std::string_view tag, std::string_view message, const Fields& extra);
// "info" and "debug" log at info, "warn" at warn, "error" at error; any other
// level text logs nothing.
void Logf(std::string_view level, std::string_view tag, std::string_view message, const Fields& extra);

// Bounds the extra fields of one call: encoded at 4096 bytes or more they are
// replaced by {"truncated": <first 4096 bytes of the encoding>}.
Fields TruncateExtra(const Fields& extra);
inline constexpr size_t kMaxExtraBytes = 4096;

// Replaces the values of credential-like query parameters inside URLs found
// in the text ("token", "access_token", "api_key", "sig", "signature",
// "password", names ending in "token", "secret", "signature" or "key", ...)
// with "****". Ad platforms and CDNs put such tokens into the URLs the agent
// logs; every message and string field passes through this before it is
// written.
std::string RedactUrlSecrets(std::string_view text);

// RFC 3339 local time with as many fractional digits as are non-zero.
std::string FormatTimestamp(std::chrono::system_clock::time_point t);
// Parses such a text; nullopt when it is not RFC 3339.
std::optional<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

// One line of the log file.
struct LogLine {
  std::string message;
  std::string level;
  std::string tag;
  std::string timestamp;
  json::Json extra = json::Json::object();

  json::OrderedJson ToJson() const;
};

// Lines of the current log file with the given level ("all" for every level)
// strictly inside the window, which is first bounded to at most one hour that
// ends no later than now and no earlier than 7 days ago. Never fails: a read
// error comes back as a "LogQuery" line in the result.
std::vector<LogLine> Find(std::string_view level, std::chrono::system_clock::time_point start,
                          std::chrono::system_clock::time_point end);

// Same, with "now" given, for tests.
std::vector<LogLine> FindAt(std::string_view level, std::chrono::system_clock::time_point start,
                            std::chrono::system_clock::time_point end,
                            std::chrono::system_clock::time_point now);

}  // namespace orvane::logger
