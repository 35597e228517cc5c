#pragma once

#include <string>

namespace orvane::platform {

// "x64", or "x64-noperm" when the build setting ORVANE_ARCH_PERM is exactly "false".
std::string Arch();

}  // namespace orvane::platform
