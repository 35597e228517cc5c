/*
 * Builds the handlers that act through agent modules held in the session context: the registrator,
 * parameter manager, updater, stats monitor and flags. Each handler looks up its module with find
 * on every call and stops the process if it is absent. Most pass the raw request body to the
 * module's update method and turn the resulting status into an empty reply or an error through
 * emptyOr. Identify and StatusHandler instead compose JSON replies from the registrator, the
 * network interfaces, the local time zone, the parameter manager and the stats monitor.
 */
#include "agent/orvanenet/handler/module_handlers.h"

#include <ctime>

#include "agent/flag/flags.h"
#include "agent/orvanenet/handler/handlers.h"
#include "agent/parameter/manager.h"
#include "agent/registration/registrator.h"
#include "agent/stats/monitor.h"
#include "agent/updater/updater.h"
#include "common/fatal.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/platform/network.h"
#include "orvane/build_info.h"

namespace orvane::orvanenet::handler {

namespace {

// The module under its key, or the process stops: the router always adds them.
template <typename T>
std::shared_ptr<T> find(const Context& ctx, std::string_view key, std::string_view missing) {
  // The context holds each module as a shared_ptr under its key. Both a missing entry and an empty
  // pointer reach Fatal.
  auto m = ctx.ValueAs<std::shared_ptr<T>>(std::string(key));
  if (m == nullptr || !*m) Fatal(missing);
  return *m;
}

std::shared_ptr<registration::Registrator> registrator(const Context& ctx) {
  return find<registration::Registrator>(ctx, net::kRegistratorKey,
                                         "Unable to find the registrator. This should not happen.");
}

// A failed status is passed back as the handler's error; success replies with nothing.
Result<net::ChunkQueue> emptyOr(const Status& st) {
  if (!st) return Fail(st.error());
  return net::EmptyReply();
}

// ips is an out-parameter. When listing fails, both it and the returned MACs are JSON null rather
// than empty arrays.
json::OrderedJson networkDetails(const InterfaceLister& interfaces, json::OrderedJson& ips) {
  auto list = interfaces();
  if (!list) {
    logger::Warningf("IdentifyHandler", "Unable to read network interface details", {{"error", list.error().message}});
    ips = nullptr;
    return nullptr;
  }
  json::OrderedJson macs = json::OrderedJson::array();
  ips = json::OrderedJson::array();
  for (const auto& itf : *list) {
    // Only interfaces that are up and have a hardware address contribute, both their MAC and all
    // of their addresses.
    if (!itf.up || itf.hardwareAddr.empty()) continue;
    macs.push_back(itf.HardwareAddrString());
    for (const auto& a : itf.addrs) ips.push_back(a);
  }
  return macs;
}

// tm_gmtoff gives the offset at the current moment, so daylight saving is included.
long localOffsetSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_gmtoff;
}

}  // namespace

net::SessionHandlerFunc Identify(InterfaceLister interfaces) {
  // Tests inject a lister; otherwise the platform's interface list is used.
  if (!interfaces) interfaces = [] { return platform::Interfaces(); };
  return [interfaces](std::shared_ptr<Context> ctx, std::string) -> Result<net::ChunkQueue> {
    auto reg = registrator(*ctx);
    json::OrderedJson ips;
    json::OrderedJson macs = networkDetails(interfaces, ips);
    const std::string version(build::kVersion);
    json::OrderedJson r = json::OrderedJson::object();
    r["id"] = reg->Id();
    r["isV2"] = true;
    r["isAgent"] = true;
    r["version"] = version;
    // The updater field reports the same build version as the agent.
    r["updater"] = version;
    // These fields are constants and do not depend on the host.
    r["os.platform"] = "win32";
    r["os.arch"] = "amd64";
    r["os.macs"] = macs;
    r["os.ips"] = ips;
    r["platform.model"] = "N/A";
    r["platform.firmware"] = "N/A";
    // The screen size is sent as the strings "0", not as numbers.
    r["screen.width"] = "0";
    r["screen.height"] = "0";
    r["disable_alerts"] = false;
    // For example, an offset of 3600 seconds gives "+0100".
    r["timezone"] = UtcOffsetSecondsToHours(localOffsetSeconds());
    auto text = json::Marshal(r);
    if (!text) return Fail(text.error());
    return net::SingleChunk(std::move(*text));
  };
}

net::SessionHandlerFunc SetId() {
  return [](std::shared_ptr<Context> ctx, std::string body) -> Result<net::ChunkQueue> {
    // The raw body goes to the registrator, and its status decides the reply.
    return emptyOr(registrator(*ctx)->Update(body));
  };
}

net::SessionHandlerFunc Verify() {
  return [](std::shared_ptr<Context> ctx, std::string) -> Result<net::ChunkQueue> {
    // Marks the registration and ignores the body.
    return emptyOr(registrator(*ctx)->SetRegistered());
  };
}

net::SessionHandlerFunc SetConfig() {
  return [](std::shared_ptr<Context> ctx, std::string body) -> Result<net::ChunkQueue> {
    auto m = find<parameter::Manager>(*ctx, net::kParameterManagerKey,
                                      "Unable to find the parameter module. This should not happen.");
    return emptyOr(m->Update(body));
  };
}

net::SessionHandlerFunc UpdateVersions() {
  return [](std::shared_ptr<Context> ctx, std::string body) -> Result<net::ChunkQueue> {
    auto u = find<updater::Updater>(*ctx, net::kUpdaterKey, "Unable to find the updater module. This should not happen.");
    return emptyOr(u->Update(body));
  };
}

net::SessionHandlerFunc StatusHandler(std::chrono::system_clock::time_point startTime) {
  return [startTime](std::shared_ptr<Context> ctx, std::string) -> Result<net::ChunkQueue> {
    // Both modules are looked up before anything is built, so either missing one stops the
    // process.
    auto params = find<parameter::Manager>(*ctx, net::kParameterManagerKey,
                                           "Unable to find the parameter module. This should not happen.");
    auto monitor = find<stats::Monitor>(*ctx, net::kStatsMonitorKey,
                                        "Unable to find the stats monitor module. This should not happen.");
    const auto now = std::chrono::system_clock::now();
    json::OrderedJson player = json::OrderedJson::object();
    // localUnixTime and localTime come from the same instant, so they always agree to the second.
    player["localUnixTime"] = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    player["localTime"] = FormatLocalRfc3339(now);
    // The start time fixed at registration: process start unless Options gave one.
    player["startTime"] = FormatLocalRfc3339(startTime);
    player["online"] = true;
    player["hibernating"] = false;

    const parameter::StatusResp strategy = params->GetStatus();
    json::OrderedJson strategyJson = json::OrderedJson::object();
    strategyJson["id"] = strategy.id;
    strategyJson["name"] = strategy.name;
    strategyJson["startTime"] = strategy.startTime;
    const auto readings = monitor->GetStatus();

    json::OrderedJson r = json::OrderedJson::object();
    r["player"] = player;
    r["stats"] = stats::ToJson(readings);
    r["strategy"] = strategyJson;
    auto text = json::Marshal(r);
    if (!text) return Fail(text.error());
    return net::SingleChunk(std::move(*text));
  };
}

net::SessionHandlerFunc UpdateDeviceFlags() {
  return [](std::shared_ptr<Context> ctx, std::string body) -> Result<net::ChunkQueue> {
    auto f = find<flag::Flags>(*ctx, net::kFlagsKey, "Unable to find the flag module. This should not happen.");
    return emptyOr(f->Update(body));
  };
}

}  // namespace orvane::orvanenet::handler
