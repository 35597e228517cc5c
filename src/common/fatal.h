#pragma once

#include <string_view>

namespace orvane {

// Ends the process at start-up: the text on standard error, exit status 2.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace orvane
