/*
 * Serves the player page's files, which are compiled into the program. FindPlayerAsset turns a
 * request path into an embedded file name and looks it up by exact match. ContentTypeFor picks the
 * response type from the file name's last extension.
 */
#include "agent/api/player/assets.h"

#include <array>
#include <utility>

#include "agent/api/player/embedded_files.h"

namespace orvane::api::player {

namespace {

constexpr std::string_view kIndex = "index.html";

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".map", "application/json"},
    {".json", "application/json"},
    {".css", "text/css; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
}};

}  // namespace

// Only the text after the last dot counts, and it is matched case-sensitively. "app.min.js" gives
// ".js", "bundle.js.map" gives ".map", and "LOGO.PNG" falls through to octet-stream.
std::string_view ContentTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto ext = name.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<Asset> FindPlayerAsset(std::string_view path) {
  // Only one leading slash is removed. The rest must equal an embedded file name byte for byte,
  // with no normalising of the path.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = kIndex;
  for (const auto& file : EmbeddedFiles()) {
    if (file.name == path) {
      // The views point into the embedded data, so the Asset may be kept for as long as the
      // program runs.
      return Asset{file.name,
                   std::string_view(reinterpret_cast<const char*>(file.data), file.size),
                   ContentTypeFor(file.name)};
    }
  }
  return std::nullopt;
}

}  // namespace orvane::api::player
