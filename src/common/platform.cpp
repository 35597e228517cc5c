#include "common/platform.h"

#include "orvane/build_info.h"

namespace orvane::platform {

std::string Arch() { return build::kArchPerm == "false" ? "x64-noperm" : "x64"; }

}  // namespace orvane::platform
