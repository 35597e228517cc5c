#pragma once

#include <string>
#include <string_view>

namespace orvane::uuid {

// A random (version 4) UUID in canonical 36-character lower-case form.
std::string NewV4();

// Whether the text is a canonical 36-character UUID (any version).
bool IsCanonical(std::string_view text);

}  // namespace orvane::uuid
