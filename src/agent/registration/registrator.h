#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvane::config {
class Config;
}
namespace orvane::status {
class Collector;
}

// The device's identity given by the management server (id, registration
// code, confirmation), kept in "registration.json", and the media owner
// secret read from "secret.json" beside it.
namespace orvane::registration {

class Registrator {
 public:
  virtual ~Registrator() = default;

  virtual std::string Code() = 0;
  virtual std::string Id() = 0;
  virtual bool IsRegistered() = 0;
  // Read once at start; never logged, never written.
  virtual std::string MediaOwnerSecret() = 0;
  // Same id and code: nothing changes. Otherwise stores them, clears the
  // confirmation and saves; the result is the save's.
  virtual Status SetIdAndCode(const std::string& id, const std::string& code) = 0;
  // Sets the confirmation and saves (also when it was already set).
  virtual Status SetRegistered() = 0;
  // Decodes a {"id","code","registered"} body and calls SetIdAndCode; a body
  // that does not decode is returned as the error and changes nothing.
  virtual Status Update(std::string_view body) = 0;
};

// Creates `folder` (0755; ends the process with "Unable to create directory
// %s. err: %v" when it cannot), registers the status function
// "registration", then loads `file` and the secret file of `folder`.
std::shared_ptr<Registrator> NewRegistrator(const std::string& folder, const std::string& file,
                                            status::Collector& collector);

// Folder from "registration.dir" (default: data folder joined with
// "storage"), file "registration.json" in it.
std::shared_ptr<Registrator> NewRegistratorWithDefaults(const config::Config& cfg, status::Collector& collector);

inline constexpr std::string_view kTag = "Registrator";
inline constexpr std::string_view kFileName = "registration.json";
inline constexpr std::string_view kSecretFileName = "secret.json";
inline constexpr std::string_view kStatusName = "registration";

}  // namespace orvane::registration
