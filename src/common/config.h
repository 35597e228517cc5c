#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace orvane::config {

// The optional JSON configuration file, read once at start-up. Keys are
// dotted paths ("logs.dir"), matched without regard to letter case.
class Config {
 public:
  // A non-empty path is taken as given; an empty one means "config.json"
  // beside the executable, used only when it exists.
  static Result<std::shared_ptr<Config>> NewConfig(std::string_view path);

  // Builds a configuration from JSON text, for tests and tools.
  static Result<std::shared_ptr<Config>> FromText(std::string_view text);

  // Loads the file, if there is one, and checks that the cache folder is not
  // shared with another configured folder.
  Status Init();

  bool IsSet(std::string_view key) const;
  std::string GetString(std::string_view key, std::string_view def) const;
  bool GetBool(std::string_view key, bool def) const;

  const std::optional<std::string>& File() const { return file_; }

 private:
  Status load(std::string_view text);
  const json::Json* find(std::string_view key) const;

  std::optional<std::string> file_;
  json::Json settings_ = json::Json::object();  // keys lower-cased
};

inline constexpr std::string_view kCacheNotUnique = "cache directory should be unique in config.json";

}  // namespace orvane::config
