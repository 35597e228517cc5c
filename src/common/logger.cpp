/*
 * Implements the process-wide JSON-lines logger and its helpers. Every public logging call goes
 * through write, which bounds and redacts the extra fields outside the lock. Under the single
 * State mutex it then stamps the time, builds an ordered object of message, level, tag, timestamp
 * and extra, marshals it and hands it to the current sink. The sink starts as standard error and
 * is replaced by Configure or ConfigureSink, which also record the path that CurrentFile hands to
 * the query side. RedactUrlSecrets masks credential-like query values in the message and in every
 * string field.
 */
#include "common/logger.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/config.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/rotating_file.h"

namespace orvane::logger {
namespace {

// Writes plain lines to standard error until Configure runs.
class StderrSink final : public Sink {
 public:
  Status Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return {};
  }
};

class TeeSink final : public Sink {
 public:
  TeeSink(std::shared_ptr<Sink> a) : a_(std::move(a)) {}
  // Standard output gets the line first and is flushed on each write; the status returned is the
  // wrapped sink's alone.
  Status Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return a_->Write(line);
  }

 private:
  std::shared_ptr<Sink> a_;
};

// Lives as a function-local static in state(), so it is built on first use and destroyed at exit.
struct State {
  // At exit a detached thread (a process waiter, say) may have just written:
  // taking the lock orders the sink's destruction after that last write.
  ~State() { std::lock_guard l(mu); }
  std::mutex mu;  // serialises formatting and writing; guards every member
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  std::string file;
};

constexpr std::string_view kTagKey = "__tag";

State& state() {
  static State s;
  return s;
}

// Compares case-insensitively: exact names such as "PWD" or "Sig" match, and so does any name
// ending in a listed suffix, so "access_token", "client_secret" and "monkey" all count.
bool credentialName(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (std::string_view exact : {"auth", "authorization", "password", "passwd", "pwd", "sig"}) {
    if (lower == exact) return true;
  }
  for (std::string_view suffix : {"token", "secret", "signature", "key", "credential"}) {
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// Ends a query value: the next parameter, the fragment, or the end of the URL
// inside a longer text.
bool endsValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         std::isspace(static_cast<unsigned char>(c));
}

// Only strings containing '=' are rewritten, since a query value needs one; arrays and objects are
// walked in place and their keys are left as they are.
void redactStrings(json::Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.find('=') != std::string::npos) value = RedactUrlSecrets(s);
  } else if (value.is_structured()) {
    for (auto& item : value) redactStrings(item);
  }
}

void write(std::string_view level, std::string_view tag, std::string_view message, const Fields* extra) {
  // Bounding encodes the fields once; it needs no lock.
  Fields bounded = extra != nullptr && !extra->is_null() ? TruncateExtra(*extra) : Fields::object();
  redactStrings(bounded);
  auto& s = state();
  // One lock over time stamp, formatting and writing: lines come out whole and in time order.
  std::lock_guard lock(s.mu);
  json::OrderedJson line = json::OrderedJson::object();
  line["message"] = RedactUrlSecrets(message);
  line["level"] = std::string(level);
  line["tag"] = std::string(tag);
  line["timestamp"] = FormatTimestamp(std::chrono::system_clock::now());
  // Fields are copied in Json's sorted key order, so the extra keys appear sorted after the four
  // fixed keys.
  auto& fields = line["extra"] = json::OrderedJson::object();
  if (bounded.is_object()) {
    for (auto it = bounded.begin(); it != bounded.end(); ++it) {
      // The tag travels in its own key, never among the extra fields.
      if (it.key() == kTagKey) continue;
      fields[it.key()] = it.value();
    }
  }
  // On failure the line is reported to standard error and dropped; the sink receives nothing.
  auto text = json::Marshal(line);
  if (!text) {
    std::fprintf(stderr, "logger: Failed to marshal fields to JSON, %s\n", text.error().message.c_str());
    return;
  }
  // The newline is added after marshalling so each sink write is exactly one line.
  text->push_back('\n');
  if (auto st = s.sink->Write(*text); !st) {
    // The line itself goes to standard error, so that what could not be
    // logged (a full or read-only disk) is still seen.
    std::fprintf(stderr, "logger: failed to write the log line: %s: %s", st.error().message.c_str(), text->c_str());
  }
}

}  // namespace

std::string RedactUrlSecrets(std::string_view text) {
  // Without '=' there can be no name=value pair, so the text comes back unchanged.
  if (text.find('=') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool inQuery = false;  // a '?' was seen and no blank or quote since
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    out.push_back(c);
    // A name is examined only right after a '?' or '&' inside a query; a blank, quote, angle
    // bracket or '#' ends the query until the next '?'.
    if (c == '?') {
      inQuery = true;
    } else if (c != '&' && endsValue(c)) {
      inQuery = false;
    }
    if (!inQuery || (c != '?' && c != '&')) continue;
    size_t nameEnd = i;
    while (nameEnd < text.size() && text[nameEnd] != '=' && text[nameEnd] != '?' && !endsValue(text[nameEnd])) {
      ++nameEnd;
    }
    // Example: in "x?api_key=abc&b=1", after '?' the name "api_key" ends in "key", so "api_key="
    // is copied, "****" appended and i jumps to the '&', which then starts the check for "b".
    if (nameEnd >= text.size() || text[nameEnd] != '=' || !credentialName(text.substr(i, nameEnd - i))) continue;
    size_t valueEnd = nameEnd + 1;
    while (valueEnd < text.size() && !endsValue(text[valueEnd])) ++valueEnd;
    out.append(text.substr(i, nameEnd + 1 - i));
    // An empty value stays empty, so "token=&" passes unchanged.
    if (valueEnd > nameEnd + 1) out.append("****");
    i = valueEnd;
  }
  return out;
}

Fields TruncateExtra(const Fields& extra) {
  // The limit is on encoded bytes: an encoding of 4095 bytes passes whole, while 4096 or more
  // keeps only the prefix; a failed encoding, such as one with a NaN field, replaces all fields
  // with its message.
  auto encoded = json::Marshal(extra);
  if (!encoded) return Fields{{"error", encoded.error().message}};
  if (encoded->size() < kMaxExtraBytes) return extra;
  return Fields{{"truncated", encoded->substr(0, kMaxExtraBytes)}};
}

void Configure(const config::Config& cfg, std::string_view fileName, bool console) {
  const std::string dir = cfg.GetString("logs.dir", paths::Join(paths::GetBasePath(), "log"));
  const std::string file = paths::Join(dir, fileName);
  (void)files::MakeDirs(dir);  // a failure shows on every write
  std::shared_ptr<Sink> sink = NewRotatingFile(RotatingFileOptions{.path = file});
  // Wrapping puts each line on standard output before it reaches the file.
  if (console) sink = std::make_shared<TeeSink>(sink);
  ConfigureSink(std::move(sink), file);
}

void ConfigureSink(std::shared_ptr<Sink> sink, std::string filePath) {
  auto& s = state();
  // Swapped under the mutex that write holds, so each line goes wholly to either the old or the
  // new sink.
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
  s.file = std::move(filePath);
}

std::string CurrentFile() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.file;
}

void Info(std::string_view tag, std::string_view message) { write("info", tag, message, nullptr); }
void Infof(std::string_view tag, std::string_view message, const Fields& extra) {
  write("info", tag, message, &extra);
}
void Warning(std::string_view tag, std::string_view message) { write("warn", tag, message, nullptr); }
void Warningf(std::string_view tag, std::string_view message, const Fields& extra) {
  write("warn", tag, message, &extra);
}
void Error(std::string_view tag, std::string_view message) { write("error", tag, message, nullptr); }
void Errorf(std::string_view tag, std::string_view message, const Fields& extra) {
  write("error", tag, message, &extra);
}

void Logf(std::string_view level, std::string_view tag, std::string_view message, const Fields& extra) {
  // "debug" maps to info; any other text, such as "warning", logs nothing.
  if (level == "info" || level == "debug") {
    write("info", tag, message, &extra);
  } else if (level == "warn") {
    write("warn", tag, message, &extra);
  } else if (level == "error") {
    write("error", tag, message, &extra);
  }
}

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before the epoch leaves a negative fraction, which
  // is folded back: -0.5 s gives secs -1 and frac 500000000.
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Trailing zeros are cut: 120000000 ns prints ".12"; a whole second prints no fraction.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  // tm_gmtoff is the local offset east of UTC in seconds: 19800 prints "+05:30" and zero prints
  // "Z".
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

json::OrderedJson LogLine::ToJson() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["message"] = message;
  j["level"] = level;
  j["tag"] = tag;
  j["timestamp"] = timestamp;
  // Goes through text so the ordered result takes extra's keys in Json's sorted order.
  j["extra"] = json::OrderedJson::parse(extra.dump());
  return j;
}

}  // namespace orvane::logger
