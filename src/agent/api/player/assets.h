#pragma once

#include <optional>
#include <string_view>

// The embedded player page: its files as built from client/, compiled into
// the executable so that the agent serves them without anything on disk.
namespace orvane::api::player {

// The path prefix under which the agent serves the page.
inline constexpr std::string_view kPathPrefix = "/player";

struct Asset {
  std::string_view name;         // file name, e.g. "bundle.js"
  std::string_view content;      // the file's bytes; lives as long as the program
  std::string_view contentType;  // by file extension
};

// Finds a file by its request path below kPathPrefix, without the query:
// "" and "/" give "index.html", "/bundle.js" gives "bundle.js". Paths with
// folders, "." or ".." segments name no file and give nullopt.
std::optional<Asset> FindPlayerAsset(std::string_view path);

// The content type for a file name by its extension; "application/octet-stream"
// for an unknown one.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace orvane::api::player
