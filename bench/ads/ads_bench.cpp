// Prints the time to hand out a scheduled slot from a filled queue and the
// time of one GetAd against an ad server on loopback.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../../tests/merrox/test_http_server.h"
#include "agent/ads/uas_client.h"
#include "common/files.h"
#include "merrox/client.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

int main() {
  // Each process gets its own temporary folder, named after its pid, so runs started side by side
  // do not share a loop file; the folder is removed before returning.
  const auto folder = std::filesystem::temp_directory_path() / ("ads-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  // A cached loop of scheduled slots; the UAS server is unreachable, so the
  // refill queues the cached loop.
  constexpr int kSlots = 20000;
  // The loop holds one asset and kSlots identical scheduled slots, with commas only between them;
  // with 3 slots the array reads [{…},{…},{…}].
  std::string body = R"({"assets":[{"mime_type":"image/jpeg","url":"http://media/a.jpg"}],"slots":[)";
  for (int i = 0; i < kSlots; ++i) {
    if (i > 0) body += ',';
    body += R"({"type":"scheduled","length_in_seconds":10,"asset_url":"http://media/a.jpg","tracking_url":"http://t/x"})";
  }
  body += "]}";
  (void)files::WriteAtomic((folder / ads::LoopFileName("bench")).string(), body);
  // This downloader gives back the URL it is handed as the local path and ignores the timeout, so
  // assets count as available without any network access.
  auto identity = [](const std::string& url, std::chrono::nanoseconds) -> Result<std::string> { return url; };
  auto mgr = ads::NewLoopManager("bench", identity, std::chrono::hours(720), nullptr, folder.string(),
                                 ads::NewPopManager(nullptr, nullptr));
  const json::Json params = {{"uas_url", "http://127.0.0.1:1/loop"}};
  auto ctx = Context::Background();
  auto data = std::make_shared<merrox::Data>();
  (void)mgr->GetNext(*ctx, data, params);  // starts the refill
  while (!mgr->GetNext(*ctx, data, params)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Two fewer than kSlots leaves room for the slot taken while polling, so every timed call is
  // served from the filled queue rather than an emptied one.
  constexpr int kTaken = kSlots - 2;
  auto t0 = Clock::now();
  for (int i = 0; i < kTaken; ++i) (void)mgr->GetNext(*ctx, data, params);
  // The mean cost per slot is the elapsed time divided by kTaken; 39.996 ms over 19998 slots
  // prints 2.00 us.
  const double slotUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kTaken;
  std::printf("scheduled slot from a filled queue: %.2f us per slot (%d slots)\n", slotUs, kTaken);

  // Every request gets status 200 and the same fixed one-ad answer, so each GetAd does the same
  // work.
  testing::TestHttpServer adServer([](const testing::TestHttpServer::Request&) {
    return testing::TestHttpServer::Response{
        200, R"({"advertisement":[{"id":"a","asset_url":"http://m/a.mp4","length_in_seconds":15,"lease_expiry":1}]})"};
  });
  auto client = merrox::NewClient({});
  auto d = std::make_shared<merrox::Data>();
  merrox::RequestValues v;
  v.data = d;
  v.url = adServer.Url("/ads");
  auto req = merrox::NewRequest(v);
  constexpr int kAds = 500;
  (void)client->GetAd(*req);
  t0 = Clock::now();
  for (int i = 0; i < kAds; ++i) (void)client->GetAd(*req);
  const double adMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kAds;
  std::printf("GetAd against a loopback ad server: %.3f ms per request (%d requests)\n", adMs, kAds);
  // The client is closed before the folder is removed and main returns.
  client->Close();
  std::filesystem::remove_all(folder);
  return 0;
}
