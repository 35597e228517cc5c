/*
 * Decides at start-up whether the device should enrol in its fleet, builds the values for the
 * request, and runs at most one registration attempt. AutoRegister first turns the Env into an Io,
 * using the real default for each hook that is left empty. It then takes its values either from
 * the command-line flags or from the media owner secret the registrator already holds, with a
 * device name built from the network interfaces. The autoRegister class posts these values, reads
 * the device id from the reply and stores it with kAutoCode. Every failure is printed and then
 * passed to io.fatal.
 */
#include "agent/autoreg/autoreg.h"

#include <cstdio>

#include <fmt/format.h>

#include "agent/registration/registrator.h"
#include "common/cli.h"
#include "common/fatal.h"
#include "common/json.h"
#include "common/logger.h"
#include "fleet/client.h"

namespace orvane::autoreg {

// Each flag writes straight into its field of `options`, so the values are there once the flag set
// has parsed the command line.
void RegisterFlags(cli::FlagSet& flags, Options& options) {
  flags.BoolVar(&options.autoRegister, "auto-register", false,
                "[Optional] Whether or not to auto-register the agent.");
  flags.StringVar(&options.deviceName, "device-name", "",
                  "[Required with -auto-register] Device name for auto-registration.");
  flags.StringVar(&options.mediaOwnerSecret, "media-owner-secret", "",
                  "[Required with -auto-register] Media owner secret for auto-registration.");
  flags.StringVar(&options.networkName, "network-name", "", "[Optional] Network name for auto-registration.");
  flags.StringVar(&options.venueId, "venue-id", "", "[Optional] Venue id for auto-registration.");
}

namespace {

// Flushes after each write so that a result line reaches standard output even when Fatal ends the
// process right after.
void printStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The Env with each empty hook filled in; AutoRegister keeps it by value and the attempt holds
// only a reference to it.
struct Io {
  std::function<Result<std::vector<platform::NetInterface>>()> interfaces;
  std::function<void(std::string_view)> print;
  std::function<void(std::string_view)> fatal;
};

// Each hook falls back on its own, so a test can replace just one of them and keep the real
// others.
Io resolve(const Env& env) {
  Io io;
  io.interfaces = env.interfaces ? env.interfaces : platform::Interfaces;
  io.print = env.print ? env.print : printStdout;
  io.fatal = env.fatal ? env.fatal : [](std::string_view text) { Fatal(text); };
  return io;
}

// One registration attempt (type autoRegister).
class autoRegister {
 public:
  // Holds references only, so the client, registrator, values and io must outlive the attempt;
  // AutoRegister keeps all of them on its own stack.
  autoRegister(fleet::Client& client, registration::Registrator& registrator, const Options& values, const Io& io)
      : client_(client), registrator_(registrator), values_(values), io_(io) {}

  // Checks registration again, so Do refuses on its own, without any request, when an id is
  // already stored.
  Status Do() {
    if (registrator_.IsRegistered()) {
      const std::string text = fmt::format("Failed to register, already registered with deviceId: {}", registrator_.Id());
      logger::Warning(kFleetTag, text);
      io_.print(text + "\n");
      return Fail(text);
    }
    // An empty id (a null reply, or a missing or null "device_id") is not treated as a failure; it
    // is passed to SetIdAndCode as it is.
    auto id = call();
    if (!id) {
      logger::Warningf(kFleetTag, "Failed to register.", {{"error", id.error().message}});
      io_.print(fmt::format("Failed to register: {}\n", id.error().message));
      return Fail(id.error());
    }
    if (auto st = registrator_.SetIdAndCode(*id, std::string(kAutoCode)); !st) {
      logger::Warningf(kFleetTag, "Unable to save registration information.", {{"error", st.error().message}});
      io_.print(fmt::format("Unable to save registration information: {}", st.error().message));
      return st;
    }
    const std::string text = fmt::format("Successfully registered to fleet, deviceId: {}", *id);
    logger::Info(kFleetTag, text);
    io_.print(text + "\n");
    return {};
  }

 private:
  // The body keeps insertion order; with only the required values set it is
  // {"mediaOwnerSecret":…,"deviceName":…,"isAgent":true}, and the network name and venue id are
  // added only when they are not empty.
  Result<std::string> call() {
    json::OrderedJson body;
    body["mediaOwnerSecret"] = values_.mediaOwnerSecret;
    body["deviceName"] = values_.deviceName;
    body["isAgent"] = true;
    if (!values_.networkName.empty()) body["networkName"] = values_.networkName;
    if (!values_.venueId.empty()) body["venueId"] = values_.venueId;
    auto text = json::Marshal(body);
    if (!text) return Fail(text.error());

    auto resp = client_.Post(kRegisterPath, *text);
    if (!resp) return Fail(resp.error());
    // The whole body has been read by the time the client answers; a broken
    // read is a transport error above.
    if (resp->status != 200) return Fail(fmt::format("Api request failed, {}", resp->body), Error::Kind::Http,
                                         static_cast<int>(resp->status));
    auto parsed = json::Parse(resp->body);
    if (!parsed) return Fail(parsed.error());
    if (parsed->is_null()) return std::string();
    // A reply that is neither null nor an object, such as a JSON array, is rejected as Invalid.
    if (!parsed->is_object()) {
      return Fail(fmt::format("cannot decode a JSON {} into the reply", parsed->type_name()), Error::Kind::Invalid);
    }
    auto it = parsed->find("device_id");
    if (it == parsed->end() || it->is_null()) return std::string();
    if (!it->is_string()) {
      return Fail(fmt::format("cannot decode a JSON {} into \"device_id\"", it->type_name()), Error::Kind::Invalid);
    }
    return it->get<std::string>();
  }

  fleet::Client& client_;
  registration::Registrator& registrator_;
  const Options& values_;
  const Io& io_;
};

}  // namespace

// Only interfaces that are up and have a hardware address count: eth0 up with address A, lo up
// without one and wlan0 down give "A". Two such interfaces give "A,B", and none gives "".
std::string DeviceName(const std::vector<platform::NetInterface>& interfaces) {
  std::string out;
  for (const auto& ni : interfaces) {
    if (!ni.up || ni.hardwareAddr.empty()) continue;
    if (!out.empty()) out += ',';
    out += ni.HardwareAddrString();
  }
  return out;
}

Outcome AutoRegister(registration::Registrator& registrator, fleet::Client& client, const Options& options,
                     const Env& env) {
  const Io io = resolve(env);
  // A registered device is skipped before any flag is checked, so missing flags cannot stop a
  // device that already has an id.
  if (registrator.IsRegistered()) {
    logger::Info(kTag, "Skipping auto-registration. Agent has already been registred.");
    return Outcome::Skipped;
  }

  Options values;
  if (options.autoRegister) {
    // The device name is checked before the secret, so when both are empty only the device-name
    // text reaches io.fatal.
    for (const auto& [empty, text] :
         {std::pair{options.deviceName.empty(), "Device name is required when auto-registration is enabled."},
          std::pair{options.mediaOwnerSecret.empty(),
                    "Media owner secret is required when auto-registration is enabled."}}) {
      if (!empty) continue;
      logger::Error(kTag, text);
      io.fatal(text);
      return Outcome::Stopped;
    }
    values = options;
  } else {
    // Without the flag, registration runs only when the registrator holds a secret; the device
    // name then always comes from the interfaces, and the "device-name" flag is ignored.
    values.mediaOwnerSecret = registrator.MediaOwnerSecret();
    if (values.mediaOwnerSecret.empty()) {
      logger::Info(kTag, "Skipping auto-registration.");
      return Outcome::Skipped;
    }
    auto interfaces = io.interfaces();
    if (!interfaces) {
      logger::Errorf(kTag, "Failed to generate device name", {{"error", interfaces.error().message}});
      io.fatal(interfaces.error().message);
      return Outcome::Stopped;
    }
    values.deviceName = DeviceName(*interfaces);
    values.networkName = options.networkName;
    values.venueId = options.venueId;
  }

  autoRegister attempt(client, registrator, values, io);
  // Whatever made the attempt fail (already registered, the request, decoding the reply or saving)
  // ends the run through io.fatal with its message.
  if (auto st = attempt.Do(); !st) {
    logger::Warning(kTag, "Auto-registration failed.");
    io.fatal(st.error().message);
    return Outcome::Stopped;
  }
  logger::Info(kTag, "Device auto-registration successful.");
  return Outcome::Registered;
}

}  // namespace orvane::autoreg
