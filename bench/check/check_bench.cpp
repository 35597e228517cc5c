// Prints MB/s of the update download (transfer and digest check), of
// CalcHash alone, and of curl and sha256sum on the same 200 MB file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "api/server.h"
#include "check/updater.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Decimal megabytes per second: 200,000,000 bytes in 0.5 s gives 400.0.
static double mbps(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

int main() {
  using namespace orvane;
  const fs::path dir = fs::temp_directory_path() / ("orvane-check-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "dl");
  const std::string source = (dir / "source.bin").string();
  // 200 decimal MB is not a whole number of 1 MiB chunks: after 190 full chunks (199,229,440
  // bytes) the last write is cut to 770,560 bytes.
  constexpr uint64_t kSize = 200ull * 1000 * 1000;
  {
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string chunk(1 << 20, '\0');
    for (uint64_t written = 0; written < kSize; written += chunk.size()) {
      // Each chunk is refilled with new numbers from the seed-42 generator before it is written.
      for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(&chunk[i], &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), kSize - written)));
    }
  }
  api::ServerOptions options;
  options.address = "127.0.0.1:0";
  // Every request, whatever its path, is answered with the source file.
  auto server = api::NewServer(options, [&](api::ResponseWriter& w, api::Request&) { (void)w.WriteFile(source); });
  // Listen comes before the serving thread so Port() already names the bound port.
  if (!server->Listen()) return 1;
  std::thread serving([&] { (void)server->Serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/agent.exe";

  auto t0 = Clock::now();
  // The hash is timed alone and then passed as the expected digest, so the update's check matches
  // the served file.
  auto hash = check::CalcHash(source);
  const auto hashTime = Clock::now() - t0;

  auto updater = check::NewUpdater("Bench", (dir / "dl").string());
  t0 = Clock::now();
  // The timed update covers the transfer and its SHA-256 check.
  auto got = updater->Update("", check::UpdateResponse{url, "9.9.9", *hash});
  const auto dlTime = Clock::now() - t0;
  if (!got) {
    std::fprintf(stderr, "download failed: %s\n", got.error().message.c_str());
    return 1;
  }

  t0 = Clock::now();
  const int curlRc = std::system(("curl -s -o " + (dir / "curl.bin").string() + " " + url).c_str());
  const auto curlTime = Clock::now() - t0;
  t0 = Clock::now();
  // sha256sum's output goes to /dev/null; only its time and exit status count.
  const int shaRc = std::system(("sha256sum " + source + " > /dev/null").c_str());
  const auto shaTime = Clock::now() - t0;

  std::printf("file: 200 MB from loopback\n");
  std::printf("update download + SHA-256 check: %8.1f MB/s\n", mbps(kSize, dlTime));
  std::printf("curl -o (transfer only):         %8.1f MB/s%s\n", mbps(kSize, curlTime), curlRc ? " (curl failed)" : "");
  std::printf("CalcHash (SHA-256, EVP):         %8.1f MB/s\n", mbps(kSize, hashTime));
  std::printf("sha256sum:                       %8.1f MB/s%s\n", mbps(kSize, shaTime), shaRc ? " (failed)" : "");
  // Shutdown lets Serve return on the serving thread, which is then joined.
  server->Shutdown();
  serving.join();
  fs::remove_all(dir);
  return 0;
}
