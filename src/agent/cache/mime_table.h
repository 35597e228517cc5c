#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvane::cache {

// Extension-to-MIME-type table: a built-in table, extended by a
// mime.types-style file ("type ext ext ...") where that file exists.
class MimeTable {
 public:
  explicit MimeTable(const std::string& systemFile);

  // Type of the extension (with its dot, any case); "" when unknown.
  std::string ByExtension(std::string_view ext) const;
  // Type of the extension of a slash-separated path: the text from its last
  // "." when no "/" follows; "" when there is none or it is unknown.
  std::string ByPath(std::string_view path) const;

 private:
  std::map<std::string, std::string, std::less<>> types_;  // lower-case ".ext" -> type; fixed after construction
};

}  // namespace orvane::cache
