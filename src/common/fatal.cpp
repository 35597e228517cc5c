/*
 * Prints the message on standard error and exits at once, skipping exit handlers.
 */
#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace orvane {

void Fatal(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace orvane
