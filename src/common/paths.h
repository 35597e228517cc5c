#pragma once

#include <string>
#include <string_view>

namespace orvane::paths {

// Lexical clean of a slash-separated path: repeated slashes, "." and ".."
// resolved, no trailing slash; "" becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result.
std::string Join(std::string_view a, std::string_view b);

// The path made absolute against the working folder, then cleaned.
std::string Abs(std::string_view path);

// The data folder: $APPDATA joined with "Orvane/Agent". Ends the process
// (status 2) when APPDATA is not set.
std::string GetBasePath();

// The installation folder: $PROGRAMFILES joined with "Orvane/Agent". Ends the
// process (status 2) when PROGRAMFILES is not set.
std::string GetInstallPath();

std::string GetWatchdogExecutable();
std::string GetAgentExecutable();

// The system's temporary folder ($TMPDIR, else /tmp).
std::string GetTempDir();

// Folder of the running executable.
std::string ExecutableDir();

inline constexpr std::string_view kAppDataMissing =
    "%APPDATA% is not set. Ambrel cannot run without this env variable.";
inline constexpr std::string_view kProgramFilesMissing =
    "%PROGRAMFILES% is not set. Agent cannot run without this env variable.";

}  // namespace orvane::paths
