// Stands in for a supervised program: answers /status on the port in
// ORVANE_TEST_PEER_PORT with the version appended to its own executable
// ("\nPEERVERSION=x.y.z\n" at the end of the file; "1.0.0" without), notes
// every start with its arguments in $ORVANE_TEST_PEER_DIR/starts.log, offers
// the update in $ORVANE_TEST_PEER_DIR/update.json, and stops answering while
// $ORVANE_TEST_PEER_DIR/hang holds its pid.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "api/handler.h"
#include "api/server.h"
#include "common/json.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ownVersion() {
  // Only the tail matters; the executable itself is large.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::streamoff>(in.tellg());
  in.seekg(size > 256 ? size - 256 : 0);
  std::string self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "\nPEERVERSION=";
  const auto pos = self.rfind(marker);
  if (pos == std::string::npos || self.size() - pos > 64) return "1.0.0";
  std::string v = self.substr(pos + marker.size());
  while (!v.empty() && (v.back() == '\n' || v.back() == '\0')) v.pop_back();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  const char* port = std::getenv("ORVANE_TEST_PEER_PORT");
  const char* dirEnv = std::getenv("ORVANE_TEST_PEER_DIR");
  if (port == nullptr || dirEnv == nullptr) return 3;
  const std::string dir = dirEnv;
  const std::string version = ownVersion();
  {
    std::ofstream log(dir + "/starts.log", std::ios::app);
    log << getpid() << " " << version;
    for (int i = 1; i < argc; ++i) log << " " << argv[i];
    log << "\n";
  }
  api::ServerOptions options;
  options.address = std::string("127.0.0.1:") + port;
  auto server = api::NewServer(options, [&](api::ResponseWriter& w, api::Request& req) {
    if (req.path != "/status") return api::WriteError(w, "404 page not found", 404);
    if (readAll(dir + "/hang") == std::to_string(getpid())) std::this_thread::sleep_for(std::chrono::seconds(3));
    json::OrderedJson body = {{"pid", getpid()}, {"version", version}, {"update", nullptr}};
    const std::string update = readAll(dir + "/update.json");
    if (!update.empty()) body["update"] = json::OrderedJson::parse(update);
    api::WriteJson(w, body);
  });
  auto st = server->Serve();
  return st ? 0 : 4;
}
