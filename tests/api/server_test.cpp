/*
 * Exercises the HTTP server, router and JSON writers over real loopback connections. TestServer
 * calls Listen in its constructor, so the port is bound and known before Serve runs on its own
 * thread; the destructor calls Shutdown and then joins. Requests go through the HTTP client with
 * redirects left unfollowed. Targets containing dot segments instead go over a raw socket, so the
 * server sees them unresolved. Router cases cover method mismatch (405), unknown paths (404),
 * path-cleaning redirects (301), variable patterns, prefix handlers and middleware order. Server
 * cases cover blocked handlers, size limits, timeouts, file ranges, HEAD and port conflicts.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <latch>
#include <thread>

#include "api/handler.h"
#include "api/router.h"
#include "api/server.h"
#include "common/http_client.h"
#include "test_support.h"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;

// A server on an ephemeral loopback port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) {
    // Any address the caller set is replaced. Port 0 lets the kernel choose a free port, which is
    // read back through Port().
    options.address = "127.0.0.1:0";
    server_ = NewServer(options, std::move(handler));
    // Binding here, before the thread starts, means url() and port() are valid as soon as the
    // constructor returns.
    auto st = server_->Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
    // Serve's status is discarded. The destructor relies on Serve returning after Shutdown;
    // otherwise join would block forever.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~TestServer() {
    server_->Shutdown();
    thread_.join();
  }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + target;
  }
  uint16_t port() const { return server_->Port(); }

 private:
  std::shared_ptr<Server> server_;
  std::thread thread_;
};

http::Response get(const std::string& url, const std::string& method = "GET", std::string body = "") {
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  // The router cases check 301 answers and their Location header, so redirects must come back to
  // the test unfollowed.
  req.maxRedirects = -1;
  req.timeout = 5s;
  auto res = http::NewClient()->Do(req);
  EXPECT_TRUE(res.has_value()) << url << ": " << (res ? "" : res.error().message);
  // A transport failure is recorded as a test failure, and an empty Response is returned so the
  // caller's checks fail on status rather than crash.
  return res ? *res : http::Response{};
}

// Opens a raw loopback connection for clients that misbehave on purpose.
int connectRaw(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// Sends the request line as given (curl would resolve "." and ".." itself)
// and returns the whole answer.
std::string rawExchange(uint16_t port, const std::string& method, const std::string& target) {
  int fd = connectRaw(port);
  // "Connection: close" makes the server end the connection after answering, which is what ends
  // the read loop below.
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  // Reads until the server closes the connection (recv returns 0) or an error occurs.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Registers routes with constrained variables ({id:[0-9a-z-]+}) and an unconstrained one ({name}).
// The echo handler writes the method, the path and each variable as "k=v"; the expected bodies
// list variables in key order.
std::shared_ptr<Router> exampleRouter(std::vector<std::string>* trail) {
  auto r = NewRouter();
  auto echo = [](ResponseWriter& w, Request& req) {
    std::string out = req.method + " " + req.path;
    for (auto& [k, v] : req.vars) out += " " + k + "=" + v;
    w.Write(out);
  };
  EXPECT_TRUE(r->HandleFunc("GET", "/", echo));
  EXPECT_TRUE(r->HandleFunc("GET", "/status", echo));
  EXPECT_TRUE(r->HandleFunc("POST", "/status", [](ResponseWriter& w, Request& req) { w.Write("posted " + req.Body()); }));
  EXPECT_TRUE(r->HandleFunc("POST", "/ads/request", echo));
  EXPECT_TRUE(r->HandleFunc("GET", "/cache/{id:[0-9a-z-]+}/", echo));
  EXPECT_TRUE(r->HandleFunc("GET", "/cache/{id:[0-9a-z-]+}/{content_path:[0-9a-zA-Z-_./]+}", echo));
  EXPECT_TRUE(r->HandleFunc("GET", "/item/{name}", echo));
  // With an empty method set, the prefix handler answers every method, which the DELETE case
  // relies on.
  r->HandlePrefix({}, "/player", [](ResponseWriter& w, Request& req) { w.Write("player " + req.path); });
  if (trail != nullptr) {
    // The middleware added first runs outermost, so "outer <target>" is recorded before "inner".
    r->Use([trail](Handler next) {
      return [trail, next](ResponseWriter& w, Request& req) {
        trail->push_back("outer " + req.target);
        next(w, req);
      };
    });
    r->Use([trail](Handler next) {
      return [trail, next](ResponseWriter& w, Request& req) {
        trail->push_back("inner");
        next(w, req);
      };
    });
  }
  return r;
}

TEST(RouterTest, MatchesMethodsVariablesAndRedirects) {
  auto router = exampleRouter(nullptr);
  TestServer server(router->AsHandler());
  struct Case {
    std::string method, target;
    long status;
    std::string body, location;
  };
  // "/status/" redirects to "/status", and "/cache/ab-12" redirects to "/cache/ab-12/": each goes
  // to the form that is registered, keeping the query. "AB" fails the lowercase id pattern, and
  // the percent-encoded space and slash are expected to miss their routes. A doubled slash and dot
  // segments redirect to the cleaned path.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "GET /", ""},
      {"GET", "/status", 200, "GET /status", ""},
      {"POST", "/status", 200, "posted x", ""},
      {"PUT", "/status", 405, "", ""},
      {"GET", "/ads/request", 405, "", ""},
      {"GET", "/nowhere", 404, "404 page not found\n", ""},
      {"GET", "/status/", 301, "", "/status"},
      {"GET", "/status/?a=1", 301, "", "/status?a=1"},
      {"GET", "/cache/ab-12", 301, "", "/cache/ab-12/"},
      {"GET", "/cache/ab-12/", 200, "GET /cache/ab-12/ id=ab-12", ""},
      {"GET", "/cache/AB/", 404, "404 page not found\n", ""},
      {"GET", "/cache/ab-12/dir/File_1.mp4", 200, "GET /cache/ab-12/dir/File_1.mp4 content_path=dir/File_1.mp4 id=ab-12", ""},
      {"GET", "/cache/ab/x%20y", 404, "404 page not found\n", ""},
      {"GET", "/item/a%2Fb", 404, "404 page not found\n", ""},
      {"GET", "/item/hello", 200, "GET /item/hello name=hello", ""},
      {"GET", "//status", 301, "", "/status"},
      {"GET", "/a/../status?q=1", 301, "", "/status?q=1"},
      {"GET", "/./cache/x/", 301, "", "/cache/x/"},
      {"DELETE", "/player/app.js", 200, "player /player/app.js", ""},
      {"GET", "/player", 200, "player /player", ""},
  };
  for (const auto& c : cases) {
    // An HTTP client would resolve "." and ".." before sending. These targets are therefore sent
    // raw, and only the status line and the Location header are checked.
    if (c.target.find("/.") != std::string::npos) {
      const std::string answer = rawExchange(server.port(), c.method, c.target);
      EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.target << "\n" << answer;
      EXPECT_NE(answer.find("Location: " + c.location + "\r\n"), std::string::npos) << c.target << "\n" << answer;
      continue;
    }
    // POST requests carry the body "x", which the POST /status handler echoes back as "posted x".
    auto res = get(server.url(c.target), c.method, c.method == "POST" ? "x" : "");
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(res.Header("Location"), c.location) << c.method << " " << c.target;
  }
  // The 404 answer is also checked for its plain-text content type and the nosniff header.
  auto notFound = get(server.url("/nowhere"));
  EXPECT_EQ(notFound.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(notFound.Header("X-Content-Type-Options"), "nosniff");
}

TEST(RouterTest, MiddlewareWrapsOnlyMatchedRoutesOutermostFirst) {
  std::vector<std::string> trail;
  auto router = exampleRouter(&trail);
  // The router is driven directly: the trail is not shared across threads.
  auto call = [&](std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    req.target = target;
    // The path is the target up to the first '?', so "/status?x=1" routes as "/status".
    req.path = target.substr(0, target.find('?'));
    ResponseWriter w;
    router->ServeHTTP(w, req);
    return w.StatusCode();
  };
  EXPECT_EQ(call("GET", "/status?x=1"), 200);
  EXPECT_EQ(trail, (std::vector<std::string>{"outer /status?x=1", "inner"}));
  trail.clear();
  EXPECT_EQ(call("POST", "/ads/request"), 200);
  EXPECT_EQ(trail.size(), 2u);
  trail.clear();
  // A 405, a 404 and a 301 answer are all produced without running any middleware, so the trail
  // stays empty.
  EXPECT_EQ(call("GET", "/ads/request"), 405);
  EXPECT_EQ(call("GET", "/missing"), 404);
  EXPECT_EQ(call("GET", "//status"), 301);
  EXPECT_TRUE(trail.empty());
}

TEST(RouterTest, BadTemplatesAreRefused) {
  auto r = NewRouter();
  // Each template is malformed: an unclosed brace, a broken character class, an empty variable
  // name, and a stray closing brace.
  for (std::string tpl : {"/a/{id", "/a/{id:[a-}", "/a/{:x}", "/a/}"}) {
    EXPECT_FALSE(r->HandleFunc("GET", tpl, [](ResponseWriter&, Request&) {})) << tpl;
  }
}

TEST(WriteJsonTest, WritesJsonOrTheEncodingError) {
  TestServer server([](ResponseWriter& w, Request& req) {
    if (req.path == "/ok") {
      json::OrderedJson v = {{"pid", 12}, {"version", "2.45.2"}, {"update", nullptr}, {"html", "<a&b>"}};
      WriteJson(w, v);
    } else if (req.path == "/empty") {
      WriteEmptyJson(w);
    } else {
      // NaN cannot be encoded as JSON. The expected answer is a 500 in plain text whose message
      // mentions NaN and ends with a newline.
      WriteJson(w, json::Json{{"x", std::nan("")}});
    }
  });
  auto ok = get(server.url("/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  EXPECT_EQ(ok.body, R"({"pid":12,"version":"2.45.2","update":null,"html":"\u003ca\u0026b\u003e"})");
  auto empty = get(server.url("/empty"));
  EXPECT_EQ(empty.body, "{}");
  auto bad = get(server.url("/bad"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.Header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_FALSE(bad.body.empty());
  EXPECT_EQ(bad.body.back(), '\n');
  EXPECT_NE(bad.body.find("NaN"), std::string::npos) << bad.body;
}

TEST(ServerTest, BlockedHandlersDoNotHoldUpOtherRequests) {
  std::latch release(1);
  std::atomic<int> blocked{0};
  ServerOptions options;
  // With one I/O thread, four handlers parked in release.wait() must not stop the five requests
  // that follow. The test requires handlers to run somewhere other than that thread.
  options.ioThreads = 1;
  TestServer server([&](ResponseWriter& w, Request& req) {
    if (req.path == "/block") {
      ++blocked;
      release.wait();
    }
    w.Write("ok");
  }, options);
  std::vector<std::future<http::Response>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(std::async(std::launch::async, [&] { return get(server.url("/block")); }));
  // Waiting until all four handlers are inside ensures the fast requests really overlap the
  // blocked ones.
  ASSERT_TRUE(testing::WaitFor([&] { return blocked.load() == 4; }));
  for (int i = 0; i < 5; ++i) {
    auto res = get(server.url("/status"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "ok");
  }
  // A single count_down releases every waiting handler, and each slow request then receives "ok".
  release.count_down();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "ok");
}

TEST(ServerTest, LimitsAndTimeoutsAgainstMisbehavingClients) {
  ServerOptions options;
  // A body of exactly 1024 bytes is accepted and 1025 gets 413. A 4096-byte header exceeds the
  // 2048 limit and gets 431.
  options.bodyLimit = 1024;
  options.headerLimit = 2048;
  options.readTimeout = 300ms;
  options.idleTimeout = 300ms;
  TestServer server([](ResponseWriter& w, Request& req) { w.Write(std::to_string(req.Body().size())); }, options);

  EXPECT_EQ(get(server.url("/x"), "POST", std::string(1024, 'a')).body, "1024");
  EXPECT_EQ(get(server.url("/x"), "POST", std::string(1025, 'a')).status, 413);
  http::Request big;
  big.url = server.url("/x");
  big.headers = {{"X-Big", std::string(4096, 'b')}};
  big.timeout = 5s;
  auto res = http::NewClient()->Do(big);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 431);

  // A client that sends half a request and stalls, and one that sends
  // nothing: both are disconnected once their limits pass.
  for (std::string partial : {"GET /x HTTP/1.1\r\nHost: a\r\n", ""}) {
    int fd = connectRaw(server.port());
    if (!partial.empty()) {
      ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    }
    // The 5 s receive timeout bounds the wait if the server never closes. recv would then return
    // -1 and fail the check. Closing within 4 s, against 300 ms server timeouts, shows the server
    // dropped the connection.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[256];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::recv(fd, buf, sizeof(buf), 0), 0) << "connection should be closed";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    ::close(fd);
  }
}

TEST(ServerTest, StreamsFilePartsAndAnswersHead) {
  testing::TempDir dir;
  std::string content;
  // 300000 bytes cycling through 'a' to 'z', so an offset error changes the content that comes
  // back.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  testing::WriteFile(dir.file("media.bin"), content);
  TestServer server([&](ResponseWriter& w, Request& req) {
    w.Header().set("Content-Type", "application/octet-stream");
    // /part sends 100000 bytes starting at offset 70000. /beyond asks for 2 bytes at 299999, but
    // 299999 + 2 = 300001 exceeds the 300000-byte file, so it must fail; the handler turns that
    // failure into a 404.
    Status st = req.path == "/part" ? w.WriteFile(dir.file("media.bin"), 70000, 100000)
                : req.path == "/beyond" ? w.WriteFile(dir.file("media.bin"), 299999, 2)
                                        : w.WriteFile(dir.file(req.path.substr(1)));
    if (!st) WriteError(w, st.error().message, 404);
  });
  auto whole = get(server.url("/media.bin"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  auto part = get(server.url("/part"));
  EXPECT_EQ(part.body, content.substr(70000, 100000));
  EXPECT_EQ(get(server.url("/beyond")).status, 404);
  EXPECT_EQ(get(server.url("/absent.bin")).status, 404);
  // HEAD must announce the whole file's length while sending no body.
  auto head = get(server.url("/media.bin"), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "300000");
  EXPECT_TRUE(head.body.empty());
}

TEST(ServerTest, ListeningOnATakenPortFails) {
  TestServer first([](ResponseWriter& w, Request&) { w.Write("x"); });
  ServerOptions options;
  options.address = "127.0.0.1:" + std::to_string(first.port());
  auto second = NewServer(options, [](ResponseWriter&, Request&) {});
  // Serve is called without Listen, so it binds by itself and fails with a "listen tcp" error
  // because the port is taken. The unparsable address fails at Listen.
  auto st = second->Serve();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("listen tcp"), std::string::npos) << st.error().message;
  EXPECT_FALSE(NewServer({.address = "nonsense"}, [](ResponseWriter&, Request&) {})->Listen().has_value());
}

}  // namespace
}  // namespace orvane::api
