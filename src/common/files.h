#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.h"

namespace orvane::files {

// Writes the whole content to a temporary file in the same folder, flushes it
// to disk, then renames it over `path`: readers and a crash see the old file
// or the new one, never a part.
Status WriteAtomic(const std::string& path, std::string_view content, mode_t mode = 0644);

// The whole content of a file.
Result<std::string> ReadAll(const std::string& path);

// Creates the folder and its parents with 0755.
Status MakeDirs(const std::string& path);

}  // namespace orvane::files
