#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// The page templates as compiled into the executable (generated source).
namespace orvane::agentapi {

struct EmbeddedFile {
  std::string_view name;
  const unsigned char* data;
  std::size_t size;
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace orvane::agentapi
