#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "agent/orvanenet/handler/handlers.h"
#include "agent/orvanenet/net/client.h"
#include "agent/flag/flags.h"
#include "agent/parameter/manager.h"
#include "agent/registration/registrator.h"
#include "agent/stats/monitor.h"
#include "agent/updater/updater.h"
#include "agent/status/collector.h"
#include "common/json.h"
#include "connect_proxy.h"
#include "link_fixture.h"

namespace orvane::orvanenet::net {
namespace {

using namespace std::chrono_literals;
using testlink::Decode;
using testlink::Encode;
using testlink::Request;

// The update descriptor's module is not built yet: this one keeps the body and
// refuses what is not JSON, as the real one will.
class RecordingUpdater : public updater::Updater {
 public:
  std::optional<check::UpdateResponse> GetUpdateResponse() override { return std::nullopt; }
  Status Update(std::string_view body) override {
    auto j = json::Parse(body);
    if (!j) return Fail(j.error());
    return {};
  }
  status::StatusMap Collect() override { return {}; }
};

class ClientTest : public testlink::LinkTest {
 protected:
  std::shared_ptr<Client> Make(std::string address = "") {
    ClientConfig cfg;
    cfg.Address = address.empty() ? Address() : address;
    cfg.Collector = status::NewCollector();
    (void)cfg.Collector->Register("mod", [] { return status::StatusMap{{"k", 1}}; });
    cfg.Registrator = registration::NewRegistrator(modules_.path(), "registration.json", *cfg.Collector);
    (void)cfg.Registrator->SetIdAndCode("device-7", "code-7");
    cfg.Flags = flag::NewFlagsAt(modules_.file("flags"), *cfg.Collector);
    cfg.ParameterManager = parameter::NewManager(*cfg.Collector);
    stats::MonitorOptions mo;
    mo.interval = 20ms;
    cfg.Monitor = stats::NewMonitor(cfg.Collector, mo);
    cfg.Updater = std::make_shared<RecordingUpdater>();
    ClientOptions o;
    o.reconnectPause = 100ms;
    o.transport.pingInterval = 50ms;
    o.transport.pongTimeout = 400ms;
    o.transport.pingWriteTimeout = 50ms;
    // Room for the screenshot's scaling of a full-HD frame in a sanitizer build.
    o.processor.sessionTimeout = testing::Scaled(2s);
    o.handlers.restartDelay = 100ms;
    o.handlers.exit = [this](int status) { exitStatus_ = status; };
    o.handlers.capture = [this]() -> Result<handler::Image> {
      if (!captureWorks_) return Fail("no display");
      handler::Image img{1920, 1080, std::vector<uint8_t>(1920u * 1080u * 4, 128)};
      return img;
    };
    client_ = NewClient(cfg, o);
    runner_ = std::thread([c = client_] { c->Start(); });
    return client_;
  }
  void TearDown() override {
    if (client_) {
      client_->Stop();
      runner_.join();
    }
    LinkTest::TearDown();
  }

  packet::Packet Ask(const std::string& sid, const std::string& route, const std::string& body = "") {
    EXPECT_TRUE(server_->Send(Encode(Request(sid, route, body))));
    auto m = server_->Recv(testing::Scaled(5000ms));
    EXPECT_TRUE(m) << route;
    return m ? Decode(*m) : packet::Packet{};
  }

  testing::TempDir modules_;
  std::shared_ptr<Client> client_;
  std::thread runner_;
  std::atomic<int> exitStatus_{-1};
  std::atomic<bool> captureWorks_{true};
};

TEST_F(ClientTest, CallBeforeAnyConnectionIsNotReady) {
  ClientConfig cfg;
  cfg.Address = Address();
  auto c = NewClient(cfg);
  auto reply = c->Call("/publish-events", "[]");
  auto got = reply->TryReceive();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message, "Server connection is not ready");
  EXPECT_TRUE(reply->Closed());
}

TEST_F(ClientTest, HandshakeAndCommands) {
  Make();
  ASSERT_TRUE(server_->WaitConnections(1));
  EXPECT_EQ(server_->LastTarget(), "/compressed");
  const std::string headers = server_->LastHeaders();
  EXPECT_EQ(headers.find("User-Agent"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Sec-WebSocket-Protocol"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Sec-WebSocket-Extensions"), std::string::npos) << headers;
  EXPECT_GT(sink_->Count("Connecting to Pivra server"), 0);

  struct Case {
    std::string route, body;
    packet::PacketStatus status;
    std::string reply;  // exact, or a prefix when it ends in '*'
  } cases[] = {
      {"/update-restart-schedule", "{not json", packet::OK, ""},
      {"/get-player-internals", "", packet::OK, R"({"data":{*)"},
      {"/set-config", "\xff\xff not a config", packet::ERROR, "*"},
      {"/update-device-flags", "{", packet::ERROR, "*"},
      {"/update-device-flags", R"({"flags":{"--disable-alerts":"true"}})", packet::OK, ""},
      {"/update-versions", "nope", packet::ERROR, "*"},
      {"/status", "", packet::OK, R"({"player":{"localUnixTime":*)"},
      {"/set-id", "not json", packet::ERROR, "*"},
      {"/set-id", R"({"id":"a","code":"b"})", packet::OK, ""},
      {"/verify", "", packet::OK, ""},
      {"/identify", "", packet::OK, R"({"id":"a","isV2":true,"isAgent":true,"version":"2.45.2","updater":"2.45.2","os.platform":"win32","os.arch":"amd64",*)"},
      {"/get-logs", "", packet::ERROR, "*"},
      {"/get-logs", R"({"level":"warning"})", packet::OK, "[]"},
      {"/unknown", "", packet::ERROR, "Unknown route /unknown"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto r = Ask("s" + std::to_string(i++), c.route, c.body);
    if (c.route == "/status") {
      auto j = json::Parse(r.body());
      ASSERT_TRUE(j) << r.body();
      EXPECT_TRUE((*j)["stats"].is_array());
      EXPECT_EQ((*j)["strategy"].dump(), R"({"id":0,"name":"","startTime":""})");
      EXPECT_EQ((*j)["player"]["online"], true);
    }
    if (c.route == "/get-player-internals") {
      auto j = json::Parse(r.body());
      ASSERT_TRUE(j) << r.body();
      EXPECT_EQ((*j)["data"]["mod"].dump(), R"({"k":1})");
      EXPECT_TRUE((*j)["data"].contains("registration"));
    }
    EXPECT_EQ(r.status(), c.status) << c.route << " " << r.body();
    if (!c.reply.empty() && c.reply.back() == '*') {
      EXPECT_EQ(r.body().substr(0, c.reply.size() - 1), c.reply.substr(0, c.reply.size() - 1)) << c.route;
      EXPECT_FALSE(r.body().empty()) << c.route;
    } else {
      EXPECT_EQ(r.body(), c.reply) << c.route;
    }
  }
}

TEST_F(ClientTest, CallRoundTripAndReconnectAfterDrop) {
  auto c = Make();
  ASSERT_TRUE(server_->WaitConnections(1));
  // An answered request shows that the processor is installed.
  EXPECT_EQ(Ask("warm", "/update-restart-schedule").status(), packet::OK);
  auto reply = c->Call("/publish-events", "batch");
  auto req = server_->Recv();
  ASSERT_TRUE(req);
  auto p = Decode(*req);
  EXPECT_EQ(p.route(), "/publish-events");
  packet::Packet answer;
  answer.set_session(p.session());
  answer.set_body("{}");
  ASSERT_TRUE(server_->Send(Encode(answer)));
  auto got = reply->Receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "{}");

  server_->Drop();
  ASSERT_TRUE(server_->WaitConnections(2));
  EXPECT_GE(sink_->Count("Server connection interrupted, will retry soon"), 1);
  EXPECT_EQ(Ask("after", "/update-restart-schedule").status(), packet::OK);
}

TEST_F(ClientTest, NonZlibMessageEndsTheConnection) {
  Make();
  ASSERT_TRUE(server_->WaitConnections(1));
  ASSERT_TRUE(server_->Send(Request("x", "/status").SerializeAsString()));
  ASSERT_TRUE(server_->WaitConnections(2));
  EXPECT_TRUE(testing::WaitFor([&] { return sink_->Count("Server connection interrupted") >= 1; }));
}

TEST_F(ClientTest, SilentServerIsDroppedAfterThePongTimeout) {
  server_->StopReading();
  Make();
  ASSERT_TRUE(server_->WaitConnections(1));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->WaitConnections(2, 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(ClientTest, AnsweredPingsKeepTheConnection) {
  Make();
  ASSERT_TRUE(server_->WaitConnections(1));
  std::this_thread::sleep_for(1200ms);  // three pong time-outs
  EXPECT_EQ(server_->Connections(), 1);
  EXPECT_EQ(Ask("alive", "/update-restart-schedule").status(), packet::OK);
}

TEST_F(ClientTest, RestartPlayerAnswersThenExits) {
  Make();
  ASSERT_TRUE(server_->WaitConnections(1));
  auto r = Ask("r", "/restart-player");
  EXPECT_EQ(r.status(), packet::OK);
  EXPECT_EQ(r.body(), "");
  EXPECT_TRUE(testing::WaitFor([&] { return exitStatus_ == 0; }, 2000ms));
  EXPECT_EQ(sink_->Count("Received a restart request. Exiting."), 1);
}

TEST_F(ClientTest, ScreenshotScalesToHeight400OrAnswersEmpty) {
  Make();
  ASSERT_TRUE(server_->WaitConnections(1));
  auto r = Ask("shot", "/screenshot");
  ASSERT_EQ(r.status(), packet::OK);
  auto j = json::Parse(r.body());
  ASSERT_TRUE(j);
  const std::string shot = (*j)["screenshot"];
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(shot.substr(0, prefix.size()), prefix);
  EXPECT_EQ(std::string((*j)["screenshotTime"]).back(), 'Z');

  // Decode the base64 and read the JPEG header for its size.
  std::string b64 = shot.substr(prefix.size());
  std::string jpeg(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(jpeg.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<unsigned char*>(jpeg.data()), static_cast<unsigned long>(n));
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  EXPECT_EQ(d.image_width, 711u);
  EXPECT_EQ(d.image_height, 400u);
  EXPECT_FALSE(d.progressive_mode);
  jpeg_destroy_decompress(&d);

  captureWorks_ = false;
  auto failed = Ask("shot2", "/screenshot");
  EXPECT_EQ(failed.status(), packet::OK);
  auto fj = json::Parse(failed.body());
  ASSERT_TRUE(fj);
  EXPECT_EQ((*fj)["screenshot"], "");
  EXPECT_EQ(sink_->Count("Failed to capture device screenshot"), 1);
}

TEST_F(ClientTest, RefusedCertificates) {
  testing::TempDir other;
  struct Case {
    const char* name;
    testing::TestPki pki;
    const char* trust;  // nullptr: the fixture's CA
  } cases[] = {
      {"certificate for another host", testing::MakePki(other.path() + "/a", {"pivra.example"}, {}), nullptr},
      {"certificate from an unknown CA", testing::MakePki(other.path() + "/b", {"localhost"}), nullptr},
  };
  for (auto& c : cases) {
    testing::TlsWsServer bad(c.pki.serverCert, c.pki.serverKey);
    ClientConfig cfg;
    cfg.Address = "wss://localhost:" + std::to_string(bad.Port()) + "/compressed";
    ClientOptions o;
    o.reconnectPause = 50ms;
    auto cl = NewClient(cfg, o);
    std::thread t([cl] { cl->Start(); });
    EXPECT_TRUE(testing::WaitFor([&] { return sink_->Count("certificate verify failed") >= 2; })) << c.name;
    cl->Stop();
    t.join();
    EXPECT_EQ(bad.Connections(), 0) << c.name;
    EXPECT_EQ(cl->Call("/x", "")->Receive()->error().message, "Server connection is not ready") << c.name;
  }
}

TEST_F(ClientTest, ProxyTunnelAndItsExemptions) {
  testing::ConnectProxy proxy;
  ASSERT_GT(proxy.Port(), 0);
  const std::string port = std::to_string(server_->Port());
  const std::string proxyAddr = "http://127.0.0.1:" + std::to_string(proxy.Port());
  const std::string connectLine = "CONNECT localhost:" + port + " HTTP/1.1\r\n";
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
    std::string noProxy;
    bool proxyLoopback;
    bool tunnelled;
    const char* authorization;  // expected Proxy-Authorization, or nullptr for none
  } cases[] = {
      {"upper-case variable", "HTTPS_PROXY", proxyAddr, "", true, true, nullptr},
      {"lower-case variable with credentials", "https_proxy",
       "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.Port()) + "/", "", true, true, "Basic dXNlcjpwQHNz"},
      {"no_proxy names another host", "HTTPS_PROXY", proxyAddr, "example.org,.example.net", true, true, nullptr},
      {"no_proxy names another port", "HTTPS_PROXY", proxyAddr, "localhost:1", true, true, nullptr},
      {"no_proxy names the host", "HTTPS_PROXY", proxyAddr, "example.org, LOCALHOST", true, false, nullptr},
      {"no_proxy names host and port", "HTTPS_PROXY", proxyAddr, "localhost:" + port, true, false, nullptr},
      {"no_proxy is *", "HTTPS_PROXY", proxyAddr, "*", true, false, nullptr},
      {"loopback is direct by default", "HTTPS_PROXY", proxyAddr, "", false, false, nullptr},
  };
  int connections = 0;
  for (auto& c : cases) {
    testing::ScopedEnv var(c.variable, c.value.c_str());
    testing::ScopedEnv noUpper("NO_PROXY", nullptr);
    testing::ScopedEnv noLower("no_proxy", c.noProxy.c_str());
    const size_t before = proxy.Requests().size();
    ClientConfig cfg;
    cfg.Address = Address();
    ClientOptions o;
    o.reconnectPause = 50ms;
    o.dial.proxyLoopback = c.proxyLoopback;
    auto cl = NewClient(cfg, o);
    std::thread t([cl] { cl->Start(); });
    ASSERT_TRUE(server_->WaitConnections(++connections)) << c.name << "\n" << sink_->All();
    EXPECT_EQ(Ask(c.name, "/update-restart-schedule").status(), packet::OK) << c.name;
    cl->Stop();
    t.join();
    auto heads = proxy.Requests();
    ASSERT_EQ(heads.size() - before, c.tunnelled ? 1u : 0u) << c.name;
    if (!c.tunnelled) continue;
    const std::string& head = heads.back();
    EXPECT_EQ(head.substr(0, connectLine.size()), connectLine) << c.name;
    EXPECT_NE(head.find("\r\nHost: localhost:" + port), std::string::npos) << head;
    const auto auth = head.find("Proxy-Authorization: ");
    if (c.authorization == nullptr) {
      EXPECT_EQ(auth, std::string::npos) << head;
    } else {
      EXPECT_NE(head.find(std::string("Proxy-Authorization: ") + c.authorization), std::string::npos) << head;
    }
  }
}

TEST_F(ClientTest, StopEndsADialThatNeverCompletes) {
  // A listener that never accepts: the kernel completes the TCP connection in
  // its backlog and the TLS handshake waits for an answer that never comes
  // (the dial's own limit is 45 s).
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  ClientConfig cfg;
  cfg.Address = "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/compressed";
  auto cl = NewClient(cfg, {});
  std::promise<void> ended;
  auto startReturned = ended.get_future();
  std::thread t([cl, &ended] {
    cl->Start();
    ended.set_value();
  });
  ASSERT_TRUE(testing::WaitFor([&] { return sink_->Count("Connecting to Pivra server") >= 1; }));
  std::this_thread::sleep_for(300ms);  // well into the handshake
  cl->Stop();
  const bool returned = startReturned.wait_for(testing::Scaled(3s)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Start still waits for the dial after Stop";
  ::close(listener);  // ends a dial that Stop did not
  t.join();
}

TEST_F(ClientTest, RefusingProxyMeansNoConnection) {
  testing::ConnectProxy proxy(403);
  testing::ScopedEnv var("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  testing::ScopedEnv noUpper("NO_PROXY", nullptr);
  testing::ScopedEnv noLower("no_proxy", nullptr);
  ClientConfig cfg;
  cfg.Address = Address();
  ClientOptions o;
  o.reconnectPause = 50ms;
  o.dial.proxyLoopback = true;
  auto cl = NewClient(cfg, o);
  std::thread t([cl] { cl->Start(); });
  EXPECT_TRUE(testing::WaitFor([&] { return sink_->Count("proxy: 403 Forbidden") >= 2; })) << sink_->All();
  cl->Stop();
  t.join();
  EXPECT_GE(proxy.Requests().size(), 2u);
  EXPECT_EQ(server_->Connections(), 0);
  EXPECT_EQ(cl->Call("/x", "")->Receive()->error().message, "Server connection is not ready");
}

TEST(ProxyFor, EnvironmentRules) {
  struct Case {
    const char* name;
    const char* proxy;
    const char* noProxy;
    const char* host;
    const char* port;
    std::string want;  // "host port authorization", "direct", or "error: ..."
  } cases[] = {
      {"no proxy set", "", "", "pivra.example", "443", "direct"},
      {"default port", "http://proxy.lan", "", "pivra.example", "443", "proxy.lan 80 "},
      {"no scheme", "proxy.lan:3128", "", "pivra.example", "443", "proxy.lan 3128 "},
      {"IPv6 proxy", "http://[fd00::1]:8080", "", "pivra.example", "443", "fd00::1 8080 "},
      {"domain suffix", "http://p:1", ".example", "pivra.example", "443", "direct"},
      {"domain and its subdomains", "http://p:1", "example", "a.b.example", "443", "direct"},
      {"no partial label match", "http://p:1", "ample", "pivra.example", "443", "p 1 "},
      {"wildcard suffix", "http://p:1", "*.example", "pivra.example", "443", "direct"},
      {"CIDR", "http://p:1", "10.0.0.0/8", "10.1.2.3", "443", "direct"},
      {"outside the CIDR", "http://p:1", "10.0.0.0/8", "11.1.2.3", "443", "p 1 "},
      {"exact IP", "http://p:1", "192.0.2.7", "192.0.2.7", "443", "direct"},
      {"loopback name", "http://p:1", "", "localhost", "443", "direct"},
      {"loopback address", "http://p:1", "", "127.0.0.2", "443", "direct"},
      {"socks is refused", "socks5://p:1", "", "pivra.example", "443", "error: proxy: unsupported proxy scheme socks5"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv upper("HTTPS_PROXY", c.proxy);
    testing::ScopedEnv lower("https_proxy", nullptr);
    testing::ScopedEnv noUpper("NO_PROXY", c.noProxy);
    testing::ScopedEnv noLower("no_proxy", nullptr);
    auto got = ProxyFor(c.host, c.port);
    std::string text;
    if (!got) {
      text = "error: " + got.error().message;
    } else if (!*got) {
      text = "direct";
    } else {
      text = (*got)->host + " " + (*got)->port + " " + (*got)->authorization;
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvane::orvanenet::net
