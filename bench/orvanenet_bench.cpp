/*
 * Google Benchmark comparisons for packets: ZlibCodec encode and decode at 100 B, 10 KiB and 1 MiB
 * bodies beside raw zlib on the same serialized packet, level-9 compress2, a reused deflate stream
 * and uncompress. Each byte rate counts only the body size range(0), not the serialized or
 * compressed length. StatusRoundTrip starts a TLS WebSocket server on loopback with its own
 * certificates, connects the agent's client to it and times sending a "/status" packet until the
 * server receives a reply. Logging goes to a sink that drops every line.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <thread>

#include "agent/orvanenet/net/client.h"
#include "agent/parameter/manager.h"
#include "agent/stats/monitor.h"
#include "agent/status/collector.h"
#include "common/logger.h"
#include "test_support.h"
#include "tls_ws_server.h"

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// Accepts every line and drops it, so log output costs nothing during the round trips.
class Discard : public logger::Sink {
 public:
  Status Write(std::string_view) override { return {}; }
};

// Half text-like, half random: neither best nor worst case for deflate.
std::string body(size_t n) {
  // Fixed seed 7: even positions get random bytes, odd positions cycle through 13 letters, so
  // position 1 is 'b' and position 3 is 'd'.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = i % 2 ? static_cast<char>('a' + i % 13) : static_cast<char>(rng());
  return s;
}

// Fixed session and route; only the body length n changes between the benchmark arguments.
orvanenet::packet::Packet packetOf(size_t n) {
  orvanenet::packet::Packet p;
  p.set_session("0b7c1f43-3f7a-4a57-9d55-0c1b0f5fe1f2");
  p.set_route("/publish-events");
  p.set_body(body(n));
  return p;
}

void CodecEncode(benchmark::State& st) {
  auto p = packetOf(static_cast<size_t>(st.range(0)));
  orvanenet::packet::ZlibCodec c;
  for (auto _ : st) benchmark::DoNotOptimize(c.Encode(p));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void CodecDecode(benchmark::State& st) {
  orvanenet::packet::ZlibCodec c;
  // Encoded once outside the loop; value() takes encoding as having succeeded.
  auto bytes = c.Encode(packetOf(static_cast<size_t>(st.range(0)))).value();
  for (auto _ : st) {
    // A new packet each iteration, so no decode starts from the previous one's contents.
    orvanenet::packet::Packet p;
    benchmark::DoNotOptimize(c.Decode(bytes, p));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void RawZlib9Compress(benchmark::State& st) {
  std::string raw = packetOf(static_cast<size_t>(st.range(0))).SerializeAsString();
  // compressBound is zlib's worst-case output size, so compress2 always has room; n is reset each
  // pass because compress2 overwrites it with the compressed length.
  std::string out(compressBound(static_cast<uLong>(raw.size())), '\0');
  for (auto _ : st) {
    uLongf n = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// zlib at its best on the same bytes: one stream, reset between messages.
void RawZlib9Reused(benchmark::State& st) {
  std::string raw = packetOf(static_cast<size_t>(st.range(0))).SerializeAsString();
  z_stream zs{};
  // One stream for the whole run; deflateReset at the start of each pass reuses its state without
  // allocating again.
  deflateInit(&zs, 9);
  std::string out(deflateBound(&zs, static_cast<uLong>(raw.size())), '\0');
  for (auto _ : st) {
    deflateReset(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // With deflateBound's worst-case room, a single Z_FINISH call finishes the stream; any other
    // result marks the run as failed.
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) st.SkipWithError("deflate");
    benchmark::DoNotOptimize(zs.total_out);
  }
  deflateEnd(&zs);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void RawZlibUncompress(benchmark::State& st) {
  std::string raw = packetOf(static_cast<size_t>(st.range(0))).SerializeAsString();
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  // Trimmed to the compressed length, so uncompress reads exactly one stream.
  z.resize(n);
  std::string out(raw.size(), '\0');
  for (auto _ : st) {
    // m is both input (room in out) and output (bytes produced), so it is reset each pass.
    uLongf m = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &m, reinterpret_cast<const Bytef*>(z.data()),
               static_cast<uLong>(z.size()));
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// "/status" asked by the server and answered by the agent's client, over TLS on loopback.
void StatusRoundTrip(benchmark::State& st) {
  testing::TempDir dir;
  // Certificates for localhost; SSL_CERT_FILE makes the client trust this CA, and both proxy
  // variables are cleared while these objects live.
  auto pki = testing::MakePki(dir.path(), {"localhost"});
  testing::ScopedEnv certs("SSL_CERT_FILE", pki.caCert.c_str());
  testing::ScopedEnv proxy("HTTPS_PROXY", nullptr), proxy2("https_proxy", nullptr);
  logger::ConfigureSink(std::make_shared<Discard>(), "");
  testing::TlsWsServer server(pki.serverCert, pki.serverKey);
  orvanenet::net::ClientConfig cfg;
  cfg.Address = "wss://localhost:" + std::to_string(server.Port()) + "/compressed";
  cfg.Collector = status::NewCollector();
  cfg.ParameterManager = parameter::NewManager(*cfg.Collector);
  cfg.Monitor = stats::NewMonitor(cfg.Collector);
  auto client = orvanenet::net::NewClient(cfg);
  std::thread runner([client] { client->Start(); });
  // Timing starts only once the client has connected.
  server.WaitConnections(1);
  orvanenet::packet::ZlibCodec c;
  orvanenet::packet::Packet req;
  req.set_route("/status");
  int n = 0;
  for (auto _ : st) {
    // A fresh id each time: the previous session may still be closing.
    req.set_session("bench-" + std::to_string(n++));
    server.Send(c.Encode(req).value());
    // Waits up to 5 s for the reply; a timeout marks the run as failed.
    if (!server.Recv(5000ms)) st.SkipWithError("no reply");
  }
  client->Stop();
  runner.join();
}

}  // namespace

// Encode and raw compression run at the same three body sizes, so their byte rates can be
// compared.
BENCHMARK(CodecEncode)->Arg(100)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(RawZlib9Compress)->Arg(100)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(RawZlib9Reused)->Arg(100)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(CodecDecode)->Arg(100)->Arg(10 * 1024)->Arg(1024 * 1024);
BENCHMARK(RawZlibUncompress)->Arg(100)->Arg(10 * 1024)->Arg(1024 * 1024);
// Real time, since each round trip mostly waits on the other thread and the network.
BENCHMARK(StatusRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
