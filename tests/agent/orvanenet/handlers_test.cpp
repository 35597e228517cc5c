/*
 * Exercises the agent's route handlers by calling them straight through a router filled by
 * RegisterAll, with no network link. HandlerTest sends the log to an in-memory sink and an empty
 * log file, and the /identify handler reads whatever interfaces_ holds at call time, so each case
 * can swap the interface list before calling Run. The screenshot tests parse the reply's JSON, and
 * for a real Xvfb display they base64-decode the JPEG, check that its frame marker is baseline,
 * decode it with libjpeg and sample pixel colours. Other tests cover the time-zone text of
 * /identify, the UTC offset formatter and the time and level window of /get-logs.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "agent/orvanenet/handler/handlers.h"
#include "agent/registration/registrator.h"
#include "agent/status/collector.h"
#include "common/json.h"
#include "link_fixture.h"
#include "virtual_display.h"

namespace orvane::orvanenet::handler {
namespace {

using namespace std::chrono_literals;

// The SOF marker of a JPEG stream (0xC0 for baseline), or 0.
int FrameMarker(const std::string& jpeg) {
  // Walks the marker segments from offset 2. Each segment is 0xFF, a marker byte and a two-byte
  // big-endian length that counts the length bytes but not the marker, so the next segment starts
  // 2 + len further on.
  size_t i = 2;  // after SOI
  while (i + 4 <= jpeg.size()) {
    // A byte other than 0xFF where a marker should be means the walk has lost its place, so 0 is
    // reported as no frame found.
    if (static_cast<uint8_t>(jpeg[i]) != 0xFF) return 0;
    const int marker = static_cast<uint8_t>(jpeg[i + 1]);
    // 0xC0 to 0xCF are the SOF markers, except C4, C8 and CC, which JPEG uses for Huffman tables,
    // a reserved code and arithmetic conditioning.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return marker;
    const size_t len = (static_cast<size_t>(static_cast<uint8_t>(jpeg[i + 2])) << 8) | static_cast<uint8_t>(jpeg[i + 3]);
    // For example, a segment FF E0 00 10 at i = 2 moves i to 2 + 2 + 16 = 20.
    i += 2 + len;
  }
  // Running off the end also gives 0, and so does any string shorter than 6 bytes, because the
  // loop never starts.
  return 0;
}

// Tightly packed RGB pixels, three bytes each, with rows from top to bottom. It stays 0x0 and
// empty when the header cannot be read.
struct Decoded {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // Pointer to pixel (x, y). For width 500, pixel (5, 5) starts at (5*500+5)*3 = 7515. There is no
  // bounds check, so callers must keep x < width and y < height.
  const uint8_t* At(unsigned x, unsigned y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Decodes in memory using libjpeg's standard error manager, which exits the process on a fatal
// error instead of returning. A header that does not read as OK just leaves the result empty.
Decoded DecodeJpeg(const std::string& jpeg) {
  Decoded out;
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
    // Asks libjpeg to convert to RGB whatever colour space is stored, so At can assume three
    // channels.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.width = d.output_width;
    out.height = d.output_height;
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    while (d.output_scanline < d.output_height) {
      // Each call writes one scanline straight into its own row of out.rgb.
      JSAMPROW row = out.rgb.data() + static_cast<size_t>(d.output_scanline) * out.width * 3;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
  }
  jpeg_destroy_decompress(&d);
  return out;
}

// Decodes standard base64 with OpenSSL and returns an empty string on invalid input. The buffer is
// sized to the input length, which is always more than the decoded size.
std::string FromBase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "";
  // n counts three bytes for every four input characters, padding included: "QQ==" gives n = 3,
  // which the loop below cuts to 1.
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that padding stands for.
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) out.pop_back();
  return out;
}

// Fixture whose router has every agent handler registered, with the log sent to an in-memory sink
// and to a fresh log file in a temp directory.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<testlink::MemorySink>();
    // The log file starts empty, so /get-logs and the sink hold no lines from earlier tests.
    testing::WriteFile(logFile_, "");
    logger::ConfigureSink(sink_, logFile_);
    router_ = net::NewRouter({});
    Options o;
    // The handler options read interfaces_ on each call through this lambda. A test that assigns
    // interfaces_ therefore changes what /identify sees next, without registering again.
    o.interfaces = [this] { return interfaces_; };
    RegisterAll(*router_, o);
  }

  // Runs a route's handler directly: its reply text, or its error.
  Result<std::string> Run(const std::string& route, const std::string& body = "",
                          std::shared_ptr<Context> ctx = Context::Background()) {
    // Calls the route's handler directly with the context and body. Router::Handle is bypassed, so
    // no session id or deadline is checked here.
    auto routes = router_->Routes();
    auto reply = routes.at(route)(std::move(ctx), body);
    if (!reply) return Fail(reply.error());
    std::string text;
    while (auto chunk = (*reply)->Receive()) text += *chunk;
    return text;
  }

  testing::TempDir dir_;
  // Declared after dir_, so the temp directory already exists when its path is taken; members are
  // initialized in declaration order.
  std::string logFile_ = dir_.file("agent.json");
  std::shared_ptr<testlink::MemorySink> sink_;
  std::shared_ptr<net::Router> router_;
  // Starts as an empty list. The identify test sets it to an error to take the failure path.
  Result<std::vector<platform::NetInterface>> interfaces_ = std::vector<platform::NetInterface>{};
};

// Needs Xvfb. It runs one 24-bit and one 16-bit virtual screen, each painted red on the left and
// blue on the right, and checks the JPEG the handler returns.
TEST_F(HandlerTest, ScreenshotOfARealVirtualDisplay) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // 24 bits is read four bytes a pixel; 16 bits goes through the mask path.
  struct Case {
    const char* screen;
    unsigned width;
  } cases[] = {{"1920x1080x24", 711}, {"1280x1024x16", 500}};
  int captured = 0;
  for (const auto& c : cases) {
    testing::VirtualDisplay xvfb(c.screen);
    ASSERT_FALSE(xvfb.Name().empty()) << "Xvfb did not start";
    // DISPLAY points at this Xvfb only for this iteration; it is restored when the loop body ends.
    testing::ScopedEnv display("DISPLAY", xvfb.Name().c_str());
    // Red left half, blue right half: a swapped channel or a wrong half shows.
    auto painter = testing::PaintHalves(xvfb.Name(), 0xff0000, 0x0000ff);
    ASSERT_TRUE(painter) << "cannot draw on " << xvfb.Name();

    auto reply = Run("/screenshot");
    ASSERT_TRUE(reply) << reply.error().message;
    auto j = json::Parse(*reply);
    ASSERT_TRUE(j) << *reply;
    const std::string shot = (*j)["screenshot"];
    const std::string prefix = "data:image/jpeg;base64,";
    // On a wrong prefix, the whole captured log is printed to show why the capture failed.
    ASSERT_EQ(shot.substr(0, prefix.size()), prefix) << c.screen << "\n" << sink_->All();
    // Counts only shots that got this far, so the log check at the end matches the number of
    // successful captures.
    ++captured;
    const std::string jpeg = FromBase64(shot.substr(prefix.size()));
    EXPECT_EQ(FrameMarker(jpeg), 0xC0) << c.screen << ": not a baseline JPEG";
    Decoded img = DecodeJpeg(jpeg);
    ASSERT_EQ(img.width, c.width) << c.screen;
    ASSERT_EQ(img.height, 400u) << c.screen;
    struct Probe {
      unsigned x, y;
      int r, g, b;
    } probes[] = {{100, 200, 255, 0, 0}, {5, 5, 255, 0, 0}, {c.width - 100, 200, 0, 0, 255}, {c.width - 5, 395, 0, 0, 255}};
    for (const auto& p : probes) {
      const uint8_t* px = img.At(p.x, p.y);
      EXPECT_NEAR(px[0], p.r, 24) << c.screen << " at " << p.x << "," << p.y;
      EXPECT_NEAR(px[1], p.g, 24) << c.screen << " at " << p.x << "," << p.y;
      EXPECT_NEAR(px[2], p.b, 24) << c.screen << " at " << p.x << "," << p.y;
    }
  }
  EXPECT_EQ(sink_->Count("Screenshot captured in "), captured);
  EXPECT_EQ(sink_->Count("Failed to capture device screenshot"), 0);
}

// An unset DISPLAY, an empty one, and a display number with no server must each give an empty
// screenshot, a timestamp and one failure log line.
TEST_F(HandlerTest, ScreenshotWithoutADisplayAnswersEmpty) {
  for (const char* value : {static_cast<const char*>(nullptr), "", ":987"}) {
    testing::ScopedEnv display("DISPLAY", value);
    auto reply = Run("/screenshot");
    ASSERT_TRUE(reply) << reply.error().message;
    auto j = json::Parse(*reply);
    ASSERT_TRUE(j) << *reply;
    EXPECT_EQ((*j)["screenshot"], "") << (value ? value : "unset");
    const std::string when = (*j)["screenshotTime"];
    // 20 characters ending in Z is a UTC timestamp to whole seconds, with no fraction.
    EXPECT_EQ(when.size(), 20u) << when;
    EXPECT_EQ(when.back(), 'Z') << when;
  }
  EXPECT_EQ(sink_->Count("Failed to capture device screenshot"), 3);
}

// Builds a test interface. loopback is set only for the name lo.
platform::NetInterface Itf(std::string name, bool up, std::vector<uint8_t> mac, std::vector<std::string> addrs) {
  platform::NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = i.name == "lo";
  i.hardwareAddr = std::move(mac);
  i.addrs = std::move(addrs);
  return i;
}

TEST_F(HandlerTest, IdentifyListsOnlyInterfacesThatAreUpWithAHardwareAddress) {
  auto collector = status::NewCollector();
  auto reg = registration::NewRegistrator(dir_.file("storage"), "registration.json", *collector);
  // /identify reports the id stored here, which the cases check as device-1.
  ASSERT_TRUE(reg->SetIdAndCode("device-1", "code-1"));
  auto ctx = Context::Background()->WithValue(std::string(net::kRegistratorKey), reg);

  const std::vector<uint8_t> mac1{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}, mac2{0xde, 0xad, 0xbe, 0xef, 0x00, 0x0a};
  // In the third case, eth1 gives a MAC and both addresses and eth0 is down. wlan0 is up with a
  // MAC but no addresses, so only its MAC appears, and lo has no hardware address. Output follows
  // list order, and an error result gives null for both fields.
  struct Case {
    const char* name;
    Result<std::vector<platform::NetInterface>> list;
    std::string macs, ips;
  } cases[] = {
      {"only hardware interface is down",
       std::vector{Itf("lo", true, {}, {"127.0.0.1/8", "::1/128"}), Itf("eth0", false, mac1, {"10.0.0.5/24"})}, "[]",
       "[]"},
      {"no interfaces", std::vector<platform::NetInterface>{}, "[]", "[]"},
      {"up, down and without address, in system order",
       std::vector{Itf("lo", true, {}, {"127.0.0.1/8"}), Itf("eth1", true, mac2, {"192.168.1.2/24", "fe80::1/64"}),
                   Itf("eth0", false, mac1, {"10.0.0.5/24"}), Itf("wlan0", true, mac1, {})},
       R"(["de:ad:be:ef:00:0a","02:42:ac:11:00:02"])", R"(["192.168.1.2/24","fe80::1/64"])"},
      {"list cannot be read", Fail("netlink: permission denied"), "null", "null"},
  };
  for (auto& c : cases) {
    // The lambda set in SetUp reads interfaces_ at call time, so this assignment takes effect for
    // the next Run.
    interfaces_ = c.list;
    auto reply = Run("/identify", "", ctx);
    ASSERT_TRUE(reply) << c.name;
    auto j = json::Parse(*reply);
    ASSERT_TRUE(j) << *reply;
    EXPECT_EQ((*j)["id"], "device-1") << c.name;
    EXPECT_EQ((*j)["os.macs"].dump(), c.macs) << c.name;
    EXPECT_EQ((*j)["os.ips"].dump(), c.ips) << c.name;
  }
  // Only the fourth case fails, so the failure line and its message each appear once.
  EXPECT_EQ(sink_->Count("Unable to read network interface details"), 1);
  EXPECT_EQ(sink_->Count("netlink: permission denied"), 1);
}

// Each case sets TZ to a POSIX zone and checks the timezone text of /identify.
TEST_F(HandlerTest, IdentifyTimeZoneFollowsTheLocalZone) {
  auto collector = status::NewCollector();
  auto reg = registration::NewRegistrator(dir_.file("storage"), "registration.json", *collector);
  auto ctx = Context::Background()->WithValue(std::string(net::kRegistratorKey), reg);
  // POSIX zone offsets count west of Greenwich as positive.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {{"UTC0", "+0000"}, {"XXX3:30", "-0330"}, {"XXX-5:45", "+0545"}, {"XXX-14", "+1400"}};
  for (const auto& c : cases) {
    {
      testing::ScopedEnv tz("TZ", c.tz);
      // tzset makes the C library read TZ again, since it caches the zone it has already parsed.
      tzset();
      auto reply = Run("/identify", "", ctx);
      ASSERT_TRUE(reply) << c.tz;
      auto j = json::Parse(*reply);
      ASSERT_TRUE(j) << *reply;
      EXPECT_EQ((*j)["timezone"], c.want) << c.tz;
    }
    // ScopedEnv has restored TZ at the end of the block, so tzset runs again and later code sees
    // the original zone.
    tzset();
  }
}

// Offsets round to whole minutes, with exact halves rounding away from zero: 29 s gives +0000, 30
// gives +0001, -30 gives -0001 and 90 gives +0002.
TEST(UtcOffsetText, SignHoursMinutesWithHalfMinutesRoundedAway) {
  struct Case {
    long seconds;
    const char* want;
  } cases[] = {
      {0, "+0000"},           {-(3 * 3600 + 30 * 60), "-0330"}, {5 * 3600 + 45 * 60, "+0545"},
      {29, "+0000"},          {30, "+0001"},                    {-30, "-0001"},
      {89, "+0001"},          {90, "+0002"},                    {5 * 3600 + 44 * 60 + 30, "+0545"},
      {-(3 * 3600 + 29 * 60 + 30), "-0330"}, {-(3 * 3600 + 29 * 60 + 29), "-0329"}, {3599 + 1, "+0100"},
      {14 * 3600, "+1400"},   {-12 * 3600, "-1200"},
  };
  // For example, 5h44m30s is 20670 s and rounds up to +0545, while -(3h29m29s) stays at -0329.
  for (const auto& c : cases) EXPECT_EQ(UtcOffsetSecondsToHours(c.seconds), c.want) << c.seconds;
}

// Writes four JSON log lines stamped relative to one now, then queries /get-logs with different
// level and time windows.
TEST_F(HandlerTest, GetLogsReadsTheWindowOfTheLogFile) {
  const auto now = std::chrono::system_clock::now();
  struct Line {
    const char* message;
    const char* level;
    std::chrono::system_clock::duration age;
  } lines[] = {
      {"two hours ago", "info", 2h}, {"ten minutes ago", "info", 10min}, {"five minutes ago", "warn", 5min},
      {"one minute ago", "error", 1min},
  };
  std::string file;
  for (const auto& l : lines) {
    logger::LogLine line{l.message, l.level, "Test", logger::FormatTimestamp(now - l.age)};
    file += line.ToJson().dump() + "\n";
  }
  testing::WriteFile(logFile_, file);
  // ago(d) gives the Unix seconds of now - d, the form that start and end take in the request.
  const auto ago = [&](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>((now - d).time_since_epoch()).count());
  };

  // With no start, the two-hour-old line is left out, so the default window is shorter than two
  // hours. The name warning and a missing level match nothing. A window from 3h to 90min ago
  // catches only the two-hour line. The over-long start is refused because it does not fit an
  // int64.
  struct Case {
    std::string body;
    std::string messages;  // the messages of the reply, or the error text
    bool fails = false;
  } cases[] = {
      {R"({"level":"all"})", "ten minutes ago|five minutes ago|one minute ago|"},
      {R"({"level":"warn"})", "five minutes ago|"},
      {R"({"level":"warning"})", ""},
      {R"({})", ""},
      {R"({"level":"all","start":)" + ago(3h) + R"(,"end":)" + ago(90min) + "}", "two hours ago|"},
      {R"({"level":"info","start":)" + ago(15min) + "}", "ten minutes ago|"},
      {"", json::Parse("").error().message, true},
      {"[1]", "json: cannot unmarshal array into GetLogsReq", true},
      {R"({"start":93372036854775854775808})", "json: cannot unmarshal number into field GetLogsReq.start of type int64", true},
      {R"({"end":1.5})", "json: cannot unmarshal number into field GetLogsReq.end of type int64", true},
      {R"({"end":"1"})", "json: cannot unmarshal string into field GetLogsReq.end of type int64", true},
  };
  for (const auto& c : cases) {
    auto reply = Run("/get-logs", c.body);
    // Failing cases check the exact error text and skip the reply checks.
    if (c.fails) {
      ASSERT_FALSE(reply) << c.body;
      EXPECT_EQ(reply.error().message, c.messages) << c.body;
      continue;
    }
    ASSERT_TRUE(reply) << c.body << ": " << reply.error().message;
    auto j = json::Parse(*reply);
    ASSERT_TRUE(j && j->is_array()) << *reply;
    std::string got;
    for (const auto& l : *j) got += std::string(l["message"]) + "|";
    EXPECT_EQ(got, c.messages) << c.body;
    // An empty result must be the literal [] and not null.
    if (c.messages.empty()) {
      EXPECT_EQ(*reply, "[]") << c.body;
    }
  }
}

}  // namespace
}  // namespace orvane::orvanenet::handler
