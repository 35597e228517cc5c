// The local API beside nginx on loopback, both measured by wrk in the same run:
// "/status" and "/ads/request" handing out a cached scheduled slot, each
// against a static JSON file of the same size, and a 200 MB cached file
// against nginx serving the same file. Needs nginx and wrk on the PATH
// (scripts/install-deps.sh installs them).

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/ads/loop.h"
#include "agent/api/server.h"
#include "agent/event/publisher.h"
#include "agent/httpqueue/http_queue.h"
#include "agent/parameter/manager.h"
#include "agent/registration/registrator.h"
#include "common/config.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "db/database.h"
#include "orvane/build_info.h"
#include "support/bench_util.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

// Stub updater: it never offers an update, Update returns success without doing anything, and it
// reports an empty status object.
class NoUpdate final : public updater::Updater {
 public:
  std::optional<check::UpdateResponse> GetUpdateResponse() override { return std::nullopt; }
  Status Update(std::string_view) override { return {}; }
  status::StatusMap Collect() override { return status::StatusMap::object(); }
};

// Runs a shell command through popen and returns what it writes to the pipe, reading 4096 bytes at
// a time; returns an empty string if popen fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Requests per second, transfer per second and latency percentiles of one wrk
// run; `script` is a wrk Lua script (request method, body), or empty.
void wrk(const std::string& label, const std::string& url, int threads, int connections, int seconds,
         const std::string& script = "") {
  // With 2 threads, 32 connections, 5 seconds and no script this builds "wrk --latency -t2 -c32
  // -d5s <url> 2>&1", so wrk's error messages reach the parsed output too.
  const std::string out = run("wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                              " -d" + std::to_string(seconds) + "s " + (script.empty() ? "" : "-s " + script + " ") +
                              url + " 2>&1");
  std::smatch m;
  // A field stays "?" when its pattern is not found, for example when wrk could not run; errors
  // starts at "0" so that a missing line reads as no such responses.
  std::string rps = "?", transfer = "?", p50 = "?", p90 = "?", p99 = "?", errors = "0";
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) rps = m[1];
  if (std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+\w+))"))) transfer = m[1];
  if (std::regex_search(out, m, std::regex(R"(50%\s+([0-9.]+\w+))"))) p50 = m[1];
  if (std::regex_search(out, m, std::regex(R"(90%\s+([0-9.]+\w+))"))) p90 = m[1];
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+\w+))"))) p99 = m[1];
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) errors = m[1];
  std::string other;  // what the script counted: answers unlike the expected one
  // The "other answers" line is written by the done() function of the scripts built by luaScript;
  // runs without a script leave this column empty.
  if (std::regex_search(out, m, std::regex(R"(other answers:\s+(\d+))"))) other = "  other answers " + std::string(m[1]);
  // One row per run, in the column widths of the header printed before the runs.
  std::printf("%-34s %12s req/s %14s/s  p50 %9s  p90 %9s  p99 %9s  non-2xx %s%s\n", label.c_str(), rps.c_str(),
              transfer.c_str(), p50.c_str(), p90.c_str(), p99.c_str(), errors.c_str(), other.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("agent-api-bench-" + std::to_string(::getpid()));
  // www is the document root nginx serves, both the 200 MiB file and the copied answers.
  fs::create_directories(dir / "www");
  ::setenv("APPDATA", dir.c_str(), 1);
  logger::ConfigureSink(std::make_shared<bench::QuietSink>(), (dir / "agent.json").string());

  // nginx on loopback, serving the same bytes.
  const int nginxPort = bench::FreeLoopbackPort();
  const std::string conf = (dir / "nginx.conf").string();
  {
    std::ofstream c(conf);
    // nginx runs in the foreground as a single process, keeps its pid file, error log and temp
    // paths inside dir, logs no access lines and serves www on the free loopback port.
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (dir / "nginx.pid").string()
      << ";\nerror_log " << (dir / "nginx.err").string() << ";\nevents { worker_connections 1024; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << dir.string()
      << ";\n  proxy_temp_path " << dir.string() << ";\n  fastcgi_temp_path " << dir.string()
      << ";\n  types { application/json json; video/mp4 mp4; }\n"
      << "  server { listen 127.0.0.1:" << nginxPort << "; root " << (dir / "www").string() << "; }\n}\n";
  }
  {
    std::ofstream media(dir / "www" / "media.mp4", std::ios::binary);
    // A 1 MiB chunk written 200 times gives 209,715,200 bytes, the 200 MiB file.
    std::string chunk(1 << 20, 'm');
    for (int i = 0; i < 200; ++i) media.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  // The child replaces itself with nginx, whose -p prefix is dir; if exec fails it leaves with
  // status 127 through _Exit, so none of the parent's cleanup runs in the child.
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }

  // The configuration sets only the cache folder; value() takes the parse as having succeeded.
  auto cfg = config::Config::FromText(json::Json{{"cache", {{"dir", (dir / "cache").string()}}}}.dump()).value();
  auto collector = status::NewCollector();
  agentapi::ServerConfig sc;
  // Port 0 lets the system choose the port; the bound address is read back through Address() to
  // build base.
  sc.address = "localhost:0";
  sc.collector = collector;
  sc.config = cfg;
  sc.eventPublisher = event::NewPublisher(db::New((dir / "db").string(), "events.db").value());
  sc.parameterManager = parameter::NewManager(*collector);
  sc.registrator = registration::NewRegistrator((dir / "storage").string(), (dir / "storage/registration.json").string(), *collector);
  sc.queue = httpqueue::NewHttpQueue(db::New((dir / "db").string(), "http.db").value(), http::NewClient());
  sc.updater = std::make_shared<NoUpdate>();
  sc.options.loopFolder = (dir / "loops").string();
  sc.options.maxConnections = 2048;
  auto server = agentapi::NewServer(sc).value();
  // serving is declared after server, so it is destroyed and joined first, once Shutdown has let
  // Start return.
  std::jthread serving([&] { (void)server->Start(); });
  const std::string base = "http://" + server->Address();

  // The fallback makes the agent cache the 200 MB file through its real
  // downloader. The UAS parameters give "/ads/request" a loop of scheduled
  // slots: the UAS server is unreachable, so the loop cached on disk is
  // played, again and again, and its image is cached once.
  const std::string ng = "http://127.0.0.1:" + std::to_string(nginxPort);
  {
    constexpr int kSlots = 1000;
    // Same shape as a loop file: one image asset and kSlots scheduled slots, here pointing at
    // slot.jpg on nginx.
    std::string loop = R"({"assets":[{"mime_type":"image/jpeg","url":")" + ng + R"(/slot.jpg"}],"slots":[)";
    for (int i = 0; i < kSlots; ++i) {
      if (i > 0) loop += ',';
      loop += R"({"type":"scheduled","length_in_seconds":10,"asset_url":")" + ng +
              R"(/slot.jpg","tracking_url":"http://127.0.0.1:1/track"})";
    }
    loop += "]}";
    fs::create_directories(dir / "loops");
    // Written under the name LoopFileName gives for "display-0", in the folder set as loopFolder
    // above.
    std::ofstream(dir / "loops" / ads::LoopFileName("display-0")) << loop;
    std::ofstream(dir / "www" / "slot.jpg") << std::string(20000, 'j');
  }
  {
    client::Config c;
    // One screen with one zone; its strategy carries both the fallback spot and the application
    // parameters.
    auto* strategy = c.add_screens()->add_zones()->mutable_strategy();
    auto* content = strategy->mutable_fallback()->add_spots()->mutable_content();
    content->set_url(ng + "/media.mp4");
    content->set_content_type("video/mp4");
    // The parameters are keyed by the UAS app name; uas_url and url point at port 1 on loopback,
    // where the loop request fails.
    auto& uas = (*strategy->mutable_application_params())[std::string(build::kUasAppName)];
    (*uas.mutable_fields())["uas_url"].set_string_value("http://127.0.0.1:1/loop");
    (*uas.mutable_fields())["url"].set_string_value("http://127.0.0.1:1/ads");
    (*uas.mutable_fields())["api_key"].set_string_value("k");
    (*uas.mutable_fields())["width"].set_number_value(1920);
    (*uas.mutable_fields())["height"].set_number_value(1080);
    (void)sc.parameterManager->Update(c.SerializeAsString());
  }
  auto client = http::NewClient();
  std::string localUrl;
  // Up to 100 attempts, 100 ms apart, each allowed 120 s; the first 200 answer's "url" field
  // becomes the local address of the cached file.
  for (int i = 0; i < 100 && localUrl.empty(); ++i) {
    http::Request req;
    req.url = base + "/fallback";
    req.timeout = std::chrono::seconds(120);
    auto r = client->Do(req);
    if (r && r->status == 200) localUrl = json::Json::parse(r->body)["url"];
    if (localUrl.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  http::Request statusReq;
  statusReq.url = base + "/status";
  // This body is later copied to status.json, so nginx serves exactly the bytes the agent answers.
  auto status = client->Do(statusReq);
  // One scheduled slot, once the loop is queued and its image cached.
  std::string slot;
  // Up to 200 POSTs, 50 ms apart; only an answer containing "scheduled" is kept, so the empty list
  // returned while the queue refills is skipped.
  for (int i = 0; i < 200 && slot.empty(); ++i) {
    http::Request req;
    req.method = "POST";
    req.url = base + "/ads/request";
    req.body = "{}";
    req.headers = {{"Content-Type", "application/json"}};
    auto r = client->Do(req);
    if (r && r->status == 200 && r->body.find("\"scheduled\"") != std::string::npos) slot = r->body;
    if (slot.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Any missing piece of setup ends the run before wrk is started.
  if (localUrl.empty() || !status || slot.empty()) {
    std::fprintf(stderr, "setup failed (nginx running? wrk installed?)\n");
    ::kill(nginx, SIGTERM);
    return 1;
  }
  {
    // nginx's copy of the /status answer, byte for byte.
    std::ofstream s(dir / "www" / "status.json");
    s << status->body;
  }
  {
    std::ofstream s(dir / "www" / "slot.json");
    s << slot;
  }
  // Both runs count answers that are not the slot's size (a queue being
  // refilled answers an empty list), so both pay for the same script; the
  // agent's gets the empty POST body.
  auto luaScript = [&](const std::string& name, bool post) {
    // The script is written into dir, which is removed when main returns.
    const std::string path = (dir / name).string();
    std::ofstream lua(path);
    if (post) lua << "wrk.method = \"POST\"\nwrk.body = \"{}\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n";
    // Each wrk thread keeps its own counter named other; setup collects the threads so that done()
    // can add the counters up; a 200 answer whose length differs from the slot's is counted as
    // well.
    lua << "local threads = {}\nfunction setup(t) table.insert(threads, t) end\n"
        << "function init() other = 0 end\n"
        << "function response(status, headers, body)\n"
        << "  if status ~= 200 or #body ~= " << slot.size() << " then other = other + 1 end\nend\n"
        << "function done()\n  local n = 0\n  for _, t in ipairs(threads) do n = n + t:get(\"other\") end\n"
        << "  io.write(\"other answers: \" .. n .. \"\\n\")\nend\n";
    return path;
  };
  // The agent's script adds the POST method, the "{}" body and the header; nginx's copy keeps GET
  // but counts answers in the same way.
  const std::string adsScript = luaScript("ads.lua", true), slotScript = luaScript("slot.lua", false);
  std::printf("/status answer: %zu bytes; /ads/request answer: %zu bytes; cached file: 200 MiB\n", status->body.size(),
              slot.size());
  std::printf("%-34s %12s       %14s    %-13s %-13s %-13s\n", "target", "rate", "transfer", "latency", "", "");
  wrk("agent /status (2 threads, 32 conn)", base + "/status", 2, 32, 5);
  wrk("nginx status.json (same size)", ng + "/status.json", 2, 32, 5);
  wrk("agent /ads/request (2 threads, 32 conn)", base + "/ads/request", 2, 32, 5, adsScript);
  wrk("nginx slot.json (same size)", ng + "/slot.json", 2, 32, 5, slotScript);
  // localUrl is the address /fallback returned for the cached 200 MiB file.
  wrk("agent cached 200 MiB (1 conn)", localUrl + "/", 1, 1, 8);
  wrk("nginx 200 MiB (1 conn)", ng + "/media.mp4", 1, 1, 8);

  // The agent server stops first, then nginx is sent SIGTERM and waited for.
  server->Shutdown();
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  std::error_code ec;
  // The error_code overload reports a failed removal there instead of throwing.
  fs::remove_all(dir, ec);
  return 0;
}
