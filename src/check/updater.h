#pragma once

// The download step of an update: refuse versions that are not newer, fetch
// the executable into the temporary folder (resuming a partial file) and
// verify its SHA-256 before anyone may use it.

#include <memory>
#include <optional>
#include <string>

#include "check/target.h"
#include "common/error.h"
#include "common/http_client.h"

namespace orvane::check {

class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::string GetTmpDir() const = 0;
  // The path of the verified download; "" when there is nothing to install.
  virtual Result<std::string> Update(const std::string& currentVersion,
                                     const std::optional<UpdateResponse>& response) = 0;
};

// Creates the folder (logging when that fails). The client defaults to one
// without an overall time limit.
std::shared_ptr<Updater> NewUpdater(std::string name, std::string dir, std::shared_ptr<http::Client> client = nullptr);

// SHA-256 of the whole file as lower-case hexadecimal.
Result<std::string> CalcHash(const std::string& path);

inline constexpr std::string_view kChecksumMismatch = "checksum mismatch";

}  // namespace orvane::check
