#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace orvane::cache {

// The cache key and download URL of a remote URL: lower-case scheme and host,
// upper-case percent-escapes, escapes of unreserved characters decoded,
// characters that may not appear in a URL encoded, the scheme's default port
// and an empty "?" removed, dot segments resolved, one trailing slash removed,
// query parameters sorted by key and value and encoded again. The fragment,
// duplicate slashes (also a trailing "//"), index pages and a "www." label
// stay as they are. A normalised URL normalises to itself.
Result<std::string> Normalize(std::string_view url);

}  // namespace orvane::cache
