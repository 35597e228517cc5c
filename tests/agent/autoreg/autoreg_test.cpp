/*
 * Tests automatic fleet registration against a LoopbackServer that records each request and
 * replies with a fixed status and body. A Fixture builds a registrator over a temporary storage
 * folder, optionally seeded with secret.json. Its Env replaces the interface list and the print
 * and fatal hooks, so output and fatal messages are captured and the process keeps running. Each
 * test runs AutoRegister and checks the Outcome, the request sent, the stored registration,
 * printed text, fatal messages and log lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../registration/log_capture.h"
#include "agent/autoreg/autoreg.h"
#include "agent/registration/registrator.h"
#include "agent/status/collector.h"
#include "fleet/client.h"
#include "loopback_server.h"
#include "test_support.h"

namespace orvane::autoreg {
namespace {

using orvane::testing::LogCapture;
using orvane::testing::LoopbackServer;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

platform::NetInterface iface(std::string name, bool up, std::vector<uint8_t> hw) {
  platform::NetInterface n;
  n.name = std::move(name);
  n.up = up;
  n.hardwareAddr = std::move(hw);
  return n;
}

const std::vector<platform::NetInterface> kInterfaces = {
    iface("lo", true, {}),
    iface("eth0", true, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}),
    iface("wlan0", false, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}),
    iface("eth1", true, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}),
};
// lo has no hardware address and wlan0 is down, so the name comes from eth0 and eth1 only. Each
// address is written in lowercase hex with colons, and the two are joined by a comma in list
// order.
constexpr std::string_view kDeviceName = "02:42:ac:11:00:02,0a:0b:0c:0d:0e:0f";

struct Fixture {
  TempDir dir;
  std::string folder = dir.path() + "/storage";
  std::shared_ptr<status::Collector> collector = status::NewCollector();
  std::shared_ptr<registration::Registrator> reg;
  std::string out;
  std::vector<std::string> fatals;
  Env env;

  explicit Fixture(const std::string& secretFile = "") {
    if (!secretFile.empty()) WriteFile(folder + "/secret.json", secretFile);
    reg = registration::NewRegistrator(folder, folder + "/registration.json", *collector);
    env.interfaces = [] { return Result<std::vector<platform::NetInterface>>(kInterfaces); };
    env.print = [this](std::string_view s) { out += s; };
    env.fatal = [this](std::string_view s) { fatals.emplace_back(s); };
  }
  // The fleet client is rooted at base + /api, so requests reach the loopback server under /api.
  std::shared_ptr<fleet::Client> client(const std::string& base) { return fleet::NewClient(http::NewClient(), base + "/api"); }
};

TEST(AutoRegister, DeviceNameFromUpInterfacesWithHardwareAddress) {
  EXPECT_EQ(DeviceName(kInterfaces), kDeviceName);
  EXPECT_EQ(DeviceName({iface("lo", true, {}), iface("eth0", false, {1, 2, 3, 4, 5, 6})}), "");
  EXPECT_EQ(DeviceName({}), "");
}

// Only a 200 carrying a JSON object registers, and 201, 500, non-JSON or a device_id of the wrong
// type all stop. With the first Options field left false, the secret comes from secret.json and
// the name from the interfaces, so opts.deviceName never reaches the body.
TEST(AutoRegister, FleetRepliesDecideTheOutcome) {
  struct Case {
    std::string name;
    int status;
    std::string reply;
    Outcome outcome;
    std::string id;      // stored on success
    std::string out;     // standard output
    std::string fatal;   // text the process ends with
  };
  const std::vector<Case> cases = {
      {"200 with id", 200, R"({"device_id":"dev-9","extra":1})", Outcome::Registered, "dev-9",
       "Successfully registered to fleet, deviceId: dev-9\n", ""},
      {"200 without id", 200, R"({"other":"x"})", Outcome::Registered, "",
       "Successfully registered to fleet, deviceId: \n", ""},
      {"201", 201, R"({"device_id":"dev-9"})", Outcome::Stopped, "",
       "Failed to register: Api request failed, {\"device_id\":\"dev-9\"}\n", R"(Api request failed, {"device_id":"dev-9"})"},
      {"500 empty", 500, "", Outcome::Stopped, "", "Failed to register: Api request failed, \n", "Api request failed, "},
      {"200 not json", 200, "<html>", Outcome::Stopped, "", "", ""},
      {"200 id of wrong type", 200, R"({"device_id":5})", Outcome::Stopped, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(R"({"mediaOwnerSecret":"mos-1"})");
    LoopbackServer server(c.status, c.reply);
    LogCapture logs;
    Options opts;
    opts.deviceName = "ignored";
    opts.networkName = "net-1";
    const auto outcome = AutoRegister(*f.reg, *f.client(server.url()), opts, f.env);
    EXPECT_EQ(outcome, c.outcome);

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/device/auto-register");
    EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(reqs[0].body, R"({"mediaOwnerSecret":"mos-1","deviceName":")" + std::string(kDeviceName) +
                                R"(","isAgent":true,"networkName":"net-1"})");
    // The stored entry has code AUTO and registered false. A 200 without device_id stores an empty
    // id.
    if (c.outcome == Outcome::Registered) {
      EXPECT_TRUE(f.fatals.empty());
      EXPECT_EQ(f.out, c.out);
      EXPECT_EQ(f.reg->Id(), c.id);
      EXPECT_EQ(ReadFile(f.folder + "/registration.json"),
                R"({"client.id":")" + c.id + R"(","client.code":"AUTO","client.registered":false})");
      const auto msgs = logs.messages();
      ASSERT_GE(msgs.size(), 2u);
      EXPECT_EQ(msgs[msgs.size() - 2], "info|Successfully registered to fleet, deviceId: " + c.id);
      EXPECT_EQ(msgs.back(), "info|Device auto-registration successful.");
    } else {
      ASSERT_EQ(f.fatals.size(), 1u);
      // Fatal and printed texts are compared only for rows that give them. The non-JSON rows check
      // only the printed prefix.
      if (!c.fatal.empty()) {
        EXPECT_EQ(f.fatals[0], c.fatal);
      }
      if (!c.out.empty()) {
        EXPECT_EQ(f.out, c.out);
      }
      EXPECT_EQ(f.out.rfind("Failed to register: ", 0), 0u) << f.out;
      EXPECT_EQ(logs.messages(), (std::vector<std::string>{"warn|Failed to register.", "warn|Auto-registration failed."}));
      EXPECT_EQ(f.reg->Id(), "");
    }
    EXPECT_EQ(logs.raw().find("mos-1"), std::string::npos);  // the secret is never logged
  }
}

TEST(AutoRegister, UnreachableFleetStopsTheProcess) {
  Fixture f(R"({"mediaOwnerSecret":"mos-1"})");
  std::string url;
  {
    // The server is destroyed at the end of this block, so the URL points at a port nobody listens
    // on.
    LoopbackServer gone(200, "{}");
    url = gone.url();
  }
  LogCapture logs;
  EXPECT_EQ(AutoRegister(*f.reg, *f.client(url), {}, f.env), Outcome::Stopped);
  ASSERT_EQ(f.fatals.size(), 1u);
  EXPECT_EQ(f.out, "Failed to register: " + f.fatals[0] + "\n");
  EXPECT_EQ(logs.messages().back(), "warn|Auto-registration failed.");
}

TEST(AutoRegister, CommandLineOptionsAreUsedAsGiven) {
  Fixture f(R"({"mediaOwnerSecret":"from-file"})");
  f.env.interfaces = [] { return Result<std::vector<platform::NetInterface>>(Fail("must not be asked")); };
  LoopbackServer server(200, R"({"device_id":"dev-3"})");
  // With the first field true, name, secret, network and venue all come from Options. The
  // interface hook is set to fail, so calling it would stop registration, and venueId appears in
  // the body.
  Options opts{true, "lobby screen", "mos-cli", "net", "venue-7"};
  EXPECT_EQ(AutoRegister(*f.reg, *f.client(server.url()), opts, f.env), Outcome::Registered);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body,
            R"({"mediaOwnerSecret":"mos-cli","deviceName":"lobby screen","isAgent":true,"networkName":"net","venueId":"venue-7"})");
  EXPECT_EQ(f.reg->Code(), "AUTO");

  // Not confirmed yet: the next start registers again.
  auto collector = status::NewCollector();
  // Reopening the files shows dev-3 was saved, and the second call sends a second request.
  auto again = registration::NewRegistrator(f.folder, f.folder + "/registration.json", *collector);
  EXPECT_EQ(again->Id(), "dev-3");
  EXPECT_EQ(AutoRegister(*again, *f.client(server.url()), opts, f.env), Outcome::Registered);
  EXPECT_EQ(server.requests().size(), 2u);
}

// A confirmed device is skipped, and so is one with the option off and no usable secret, including
// a corrupt secret file. Turning the option on without a secret or a device name stops with an
// error. No row contacts the server.
TEST(AutoRegister, SkipsAndOptionErrors) {
  struct Case {
    std::string name;
    std::string secretFile;
    bool confirmed;
    Options opts;
    Outcome outcome;
    std::string log;    // last log line
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"confirmed device", R"({"mediaOwnerSecret":"s"})", true, {true, "d", "s", "", ""}, Outcome::Skipped,
       "info|Skipping auto-registration. Agent has already been registred.", ""},
      {"no secret, no option", "", false, {false, "d", "", "", ""}, Outcome::Skipped,
       "info|Skipping auto-registration.", ""},
      {"corrupt secret file", R"({"mediaOwnerSecret":)", false, {}, Outcome::Skipped,
       "info|Skipping auto-registration.", ""},
      {"option without secret", "", false, {true, "d", "", "", ""}, Outcome::Stopped,
       "error|Media owner secret is required when auto-registration is enabled.",
       "Media owner secret is required when auto-registration is enabled."},
      {"option without name", R"({"mediaOwnerSecret":"s"})", false, {true, "", "s", "", ""}, Outcome::Stopped,
       "error|Device name is required when auto-registration is enabled.",
       "Device name is required when auto-registration is enabled."},
  };
  LoopbackServer server(200, R"({"device_id":"x"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.secretFile);
    // SetIdAndCode followed by SetRegistered makes the stored registration confirmed before
    // AutoRegister runs.
    if (c.confirmed) {
      ASSERT_TRUE(f.reg->SetIdAndCode("dev-1", "c"));
      ASSERT_TRUE(f.reg->SetRegistered());
    }
    LogCapture logs;
    EXPECT_EQ(AutoRegister(*f.reg, *f.client(server.url()), c.opts, f.env), c.outcome);
    EXPECT_EQ(logs.messages().back(), c.log);
    EXPECT_EQ(f.fatals, c.fatal.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fatal});
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(AutoRegister, InterfaceListFailureStopsTheProcess) {
  Fixture f(R"({"mediaOwnerSecret":"s"})");
  // The interface error becomes both the fatal message and the log line's extra.error field, and
  // no request is sent.
  f.env.interfaces = [] { return Result<std::vector<platform::NetInterface>>(Fail("getifaddrs: denied")); };
  LoopbackServer server(200, "{}");
  LogCapture logs;
  EXPECT_EQ(AutoRegister(*f.reg, *f.client(server.url()), {}, f.env), Outcome::Stopped);
  EXPECT_EQ(f.fatals, std::vector<std::string>{"getifaddrs: denied"});
  EXPECT_EQ(logs.messages().back(), "error|Failed to generate device name");
  EXPECT_EQ(logs.lines().back()["extra"]["error"], "getifaddrs: denied");
  EXPECT_TRUE(server.requests().empty());
}

TEST(AutoRegister, UnsavableRegistrationStopsTheProcess) {
  Fixture f(R"({"mediaOwnerSecret":"s"})");
  // A directory at the registration file path makes the save fail after the fleet has answered.
  // The id stays set while the outcome is Stopped.
  ASSERT_EQ(::mkdir((f.folder + "/registration.json").c_str(), 0755), 0);
  LoopbackServer server(200, R"({"device_id":"dev-5"})");
  LogCapture logs;
  EXPECT_EQ(AutoRegister(*f.reg, *f.client(server.url()), {}, f.env), Outcome::Stopped);
  ASSERT_EQ(f.fatals.size(), 1u);
  EXPECT_EQ(f.out, "Unable to save registration information: " + f.fatals[0]);  // no line end
  EXPECT_EQ(f.reg->Id(), "dev-5");  // in memory only
  const auto msgs = logs.messages();
  EXPECT_EQ(std::vector<std::string>(msgs.end() - 2, msgs.end()),
            (std::vector<std::string>{"warn|Unable to save registration information.", "warn|Auto-registration failed."}));
}

TEST(AutoRegister, RealFatalExitsWithStatusTwo) {
  Fixture f;
  LoopbackServer server(200, "{}");
  Options opts{true, "d", "", "", ""};
  // Called without an Env, AutoRegister must end the process with code 2 and write the message to
  // standard error.
  EXPECT_EXIT(AutoRegister(*f.reg, *f.client(server.url()), opts), ::testing::ExitedWithCode(2),
              "Media owner secret is required when auto-registration is enabled.");
}

}  // namespace
}  // namespace orvane::autoreg
