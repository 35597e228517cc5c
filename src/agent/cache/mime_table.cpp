/*
 * Builds the extension table once. The built-in pairs go in first, then the lines of the system
 * file; emplace never replaces a key, so the first type seen for an extension stays. Lookups
 * lower-case the extension, so ".PNG" and ".png" give the same type. ByPath reduces a path to its
 * last extension before asking ByExtension.
 */
#include "agent/cache/mime_table.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace orvane::cache {
namespace {

std::string lower(std::string_view in) {
  std::string out(in);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What bundles and media usually hold; text types name their charset so that
// browsers do not guess.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/mp4"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

}  // namespace

MimeTable::MimeTable(const std::string& systemFile) {
  for (const auto& [ext, type] : kBuiltIn) types_.emplace(std::string(ext), std::string(type));
  // When the file is missing or unreadable, the stream fails, the loop never runs, and only the
  // built-in table is used.
  std::ifstream in(systemFile);
  std::string line;
  while (std::getline(in, line)) {
    // Text after "#" is dropped: "image/png png # note" gives the type "image/png" and the
    // extension "png".
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type;
    // Blank or comment-only lines are skipped. A line with a type but no extensions adds nothing.
    if (!(fields >> type)) continue;
    // Extensions in the file carry no dot. "JPG" is stored as ".jpg", and when two lines name the
    // same extension, the earlier line keeps it.
    std::string ext;
    // The built-in table wins, so that a machine's file cannot change what
    // the player is told about the common types.
    while (fields >> ext) types_.emplace("." + lower(ext), type);
  }
}

std::string MimeTable::ByExtension(std::string_view ext) const {
  // A lone "." or an extension without its leading dot, such as "png", gives "" without a lookup.
  if (ext.size() < 2 || ext.front() != '.') return "";
  auto it = types_.find(lower(ext));
  return it == types_.end() ? "" : it->second;
}

std::string MimeTable::ByPath(std::string_view path) const {
  const size_t dot = path.rfind('.');
  // In "img.v2/clip", a "/" follows the last dot, so there is no extension and the result is "".
  // "a/pic.JPG" asks for ".JPG" and gets "image/jpeg". "file." yields "." and therefore "".
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "";
  return ByExtension(path.substr(dot));
}

}  // namespace orvane::cache
