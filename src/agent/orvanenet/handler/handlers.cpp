/*
 * Builds the handlers for the management server's remote commands and registers them on a router
 * under their route paths. Each handler is a closure that takes the session context and the
 * request body and returns a chunk queue. The handlers defined here build their JSON reply with
 * jsonReply or return an empty reply. Screenshot captures, scales, JPEG-encodes and base64-wraps
 * the first display. GetLogs turns a level and a Unix-second window into a logger query.
 * RestartPlayer replies at once and ends the process later from a detached thread. The time and
 * duration helpers format the timestamps these replies carry.
 */
#include "agent/orvanenet/handler/handlers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "agent/orvanenet/handler/module_handlers.h"
#include "agent/status/collector.h"
#include "common/fatal.h"
#include "common/json.h"
#include "common/logger.h"

namespace orvane::orvanenet::handler {

namespace {

// Taken while the process initialises.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

using Clock = std::chrono::system_clock;

// Texts of durations as "850ms", "1.2s", "1m3.5s".
std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // Trailing zeros are stripped only after a decimal point, so "850.000000" becomes "850" and a
  // value like "100" keeps its zeros.
  auto trimmed = [](double v, int decimals, const char* unit) {
    std::string s = fmt::format("{:.{}f}", v, decimals);
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s + unit;
  };
  // Any negative duration also falls into the nanosecond branch below, since it is under 1000.
  if (ns == 0) return "0s";
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return trimmed(static_cast<double>(ns) / 1e3, 3, "µs");
  if (ns < 1000000000) return trimmed(static_cast<double>(ns) / 1e6, 6, "ms");
  // Whole minutes come from integer division, and the seconds remainder keeps its fraction. For
  // example, 63.5e9 ns gives "1m3.5s". An exact 3600 s gives minutes=60, so the result is
  // "1h0m0s", because "0m" is written whenever minutes > 0.
  int64_t minutes = ns / 60000000000;
  std::string out;
  if (minutes >= 60) out += std::to_string(minutes / 60) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += trimmed(static_cast<double>(ns % 60000000000) / 1e9, 9, "s");
  return out;
}

std::string formatUtcRfc3339(Clock::time_point t) {
  // to_time_t drops the sub-second part. The 32-byte buffer holds the 20-character result for
  // four-digit years.
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A marshalling failure becomes the handler's error instead of a reply.
Result<net::ChunkQueue> jsonReply(const json::OrderedJson& value) {
  auto text = json::Marshal(value);
  if (!text) return Fail(text.error());
  return net::SingleChunk(std::move(*text));
}

// _Exit runs no destructors or atexit handlers and does not flush stdio, so every C stream is
// flushed first.
[[noreturn]] void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

// Rounds the absolute offset to whole minutes before splitting it. For example, 19800 s gives 330
// min, which is "+0530". 19830 s gives 330.5, which rounds to 331 and gives "+0531". -12600 gives
// "-0330", and 0 gives "+0000".
std::string UtcOffsetSecondsToHours(long offsetSeconds) {
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const long minutes = std::lround(std::fabs(static_cast<double>(offsetSeconds)) / 60.0);
  return fmt::format("{}{:02d}{:02d}", sign, minutes / 60, minutes % 60);
}

std::string FormatLocalRfc3339(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff is positive east of UTC and reflects daylight saving at t. Unlike
  // UtcOffsetSecondsToHours, leftover seconds are truncated, and a zero offset gives "Z". For
  // example, 3600 gives "+01:00".
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = std::labs(off);
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

net::SessionHandlerFunc Screenshot(std::function<Result<Image>()> capture) {
  return [capture](std::shared_ptr<Context>, std::string) -> Result<net::ChunkQueue> {
    // The steady clock times the capture so wall-clock changes cannot skew the logged duration.
    // The reported time is taken before capturing.
    const auto started = std::chrono::steady_clock::now();
    const std::string when = formatUtcRfc3339(Clock::now());
    std::string shot;
    // A missing capture function is treated exactly like a failed capture.
    auto img = capture ? capture() : Result<Image>(Fail("no screen capture available"));
    // On any failure "screenshot" stays an empty string, and the handler still succeeds with the
    // time.
    if (!img) {
      logger::Warningf("ScreenshotHandler", "Failed to capture device screenshot", {{"error", img.error().message}});
    } else {
      // Scales to a height of 400. For example, 1920x1080 gives a width of floor(1920*400/1080 +
      // 0.7) = floor(711.8) = 711.
      Image scaled = ResizeLanczos3(*img, ScaledWidth(img->width, img->height, 400), 400);
      auto jpeg = EncodeJpeg(scaled, 90);
      if (!jpeg) {
        logger::Warningf("ScreenshotHandler", "Failed to capture device screenshot", {{"error", jpeg.error().message}});
      } else {
        shot = "data:image/jpeg;base64," + Base64(*jpeg);
      }
    }
    // Logged whether or not the capture succeeded.
    logger::Info("ScreenshotHandler",
                 "Screenshot captured in " + formatDuration(std::chrono::steady_clock::now() - started));
    json::OrderedJson reply = json::OrderedJson::object();
    reply["screenshot"] = shot;
    reply["screenshotTime"] = when;
    return jsonReply(reply);
  };
}

// Unix seconds from the server as a time point. Seconds beyond the clock's
// range (about 292 years either side of 1970) would overflow when converted
// to its nanoseconds; they are held at its ends, which the query window then
// bounds anyway.
namespace {
// A whole number of seconds. A fraction or a number beyond 64 bits is refused
// as a type mismatch: converting such a float to an integer is undefined.
Result<int64_t> secondsField(const json::Json& req, const char* key) {
  auto it = req.find(key);
  // A missing or null field reads as 0.
  if (it == req.end() || it->is_null()) return int64_t{0};
  // Accepts signed integers and unsigned ones up to INT64_MAX. For example, -5 is kept, while 1.5
  // or 18446744073709551615 returns the error below.
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return it->get<int64_t>();
  }
  return Fail("json: cannot unmarshal " + json::KindName(*it) + " into field GetLogsReq." + key + " of type int64");
}

Clock::time_point secondsToTime(int64_t seconds) {
  // The largest whole number of seconds the clock's duration can hold. Clamping to ±limit keeps
  // the conversion to nanoseconds from overflowing.
  constexpr int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  return Clock::time_point(std::chrono::seconds(std::clamp(seconds, -limit, limit)));
}
}  // namespace

net::SessionHandlerFunc GetLogs() {
  return [](std::shared_ptr<Context>, std::string body) -> Result<net::ChunkQueue> {
    auto req = json::Parse(body);
    if (!req) return Fail(req.error());
    std::string level;
    int64_t start = 0, end = 0;
    // get<std::string> throws when "level" is not a string. The catch turns that into the
    // handler's error.
    try {
      // A body that parses to an array, number or string is refused before any field lookup.
      if (!req->is_object()) return Fail("json: cannot unmarshal " + std::string(req->type_name()) + " into GetLogsReq");
      if (auto it = req->find("level"); it != req->end() && !it->is_null()) level = it->get<std::string>();
      auto s = secondsField(*req, "start");
      if (!s) return Fail(s.error());
      auto e = secondsField(*req, "end");
      if (!e) return Fail(e.error());
      start = *s;
      end = *e;
    } catch (const std::exception& e) {
      return Fail(std::string("json: ") + e.what());
    }
    // The converted lines are returned as a JSON array, which is "[]" when none match.
    auto lines = logger::Find(level, secondsToTime(start), secondsToTime(end));
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& line : lines) out.push_back(line.ToJson());
    return jsonReply(out);
  };
}

net::SessionHandlerFunc GetPlayerInternals() {
  return [](std::shared_ptr<Context> ctx, std::string) -> Result<net::ChunkQueue> {
    auto collector = ctx->ValueAs<std::shared_ptr<status::Collector>>(std::string(net::kStatusCollectorKey));
    // A missing entry and an empty pointer are both treated as fatal.
    if (collector == nullptr || !*collector) Fatal("Unable to find the collector module. This should not happen.");
    json::OrderedJson reply = json::OrderedJson::object();
    // The collector's JSON is re-parsed from its text so it can sit inside the ordered reply.
    reply["data"] = json::OrderedJson::parse((*collector)->Collect().dump());
    return jsonReply(reply);
  };
}

net::SessionHandlerFunc UpdateRestartSchedule() {
  // The body is accepted and ignored, and the reply is always empty.
  return [](std::shared_ptr<Context>, std::string) -> Result<net::ChunkQueue> { return net::EmptyReply(); };
}

net::SessionHandlerFunc RestartPlayer(std::function<void(int)> exit, std::chrono::nanoseconds delay) {
  // Without an injected exit function, the process itself is ended.
  if (!exit) exit = exitProcess;
  return [exit, delay](std::shared_ptr<Context>, std::string) -> Result<net::ChunkQueue> {
    logger::Info("RestartPlayerHandler", "Received a restart request. Exiting.");
    // The detached thread lets the empty reply return before the process ends, with restartDelay
    // giving it time to be sent. Each request starts its own timer thread.
    std::thread([exit, delay] {
      std::this_thread::sleep_for(delay);
      exit(0);
    }).detach();
    return net::EmptyReply();
  };
}

void RegisterAll(net::Router& router, const Options& options) {
  // A zero startTime means the moment this file's statics were initialised.
  const auto started = options.startTime == Clock::time_point{} ? kProcessStart : options.startTime;
  // Tests can inject a capture function; otherwise the platform's first-display capture is used.
  auto capture = options.capture ? options.capture : [] { return platform::CaptureFirstDisplay(); };
  router.Register("/identify", Identify(options.interfaces));
  router.Register("/set-id", SetId());
  router.Register("/verify", Verify());
  router.Register("/update-versions", UpdateVersions());
  router.Register("/set-config", SetConfig());
  router.Register("/status", StatusHandler(started));
  router.Register("/screenshot", Screenshot(capture));
  router.Register("/get-logs", GetLogs());
  router.Register("/get-player-internals", GetPlayerInternals());
  router.Register("/update-device-flags", UpdateDeviceFlags());
  router.Register("/update-restart-schedule", UpdateRestartSchedule());
  router.Register("/restart-player", RestartPlayer(options.exit, options.restartDelay));
}

}  // namespace orvane::orvanenet::handler
