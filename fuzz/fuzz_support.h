#pragma once

// Shared pieces of the fuzz targets: a scratch folder that lives as long as
// the process, and a logger that drops every line (the parsers log what they
// refuse; writing that to the console would slow the fuzzer to a crawl).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/logger.h"

namespace orvane::fuzz {

class NullSink final : public logger::Sink {
 public:
  Status Write(std::string_view) override { return {}; }
};

inline const std::string& ScratchDir();

// Silences the logger once; `logFile` is the file that log queries read.
// The data folder (%APPDATA%, which default paths start from) is the scratch
// folder, so nothing lands in a real one.
inline void QuietLogger(std::string logFile = "") {
  ::setenv("APPDATA", ScratchDir().c_str(), 1);
  logger::ConfigureSink(std::make_shared<NullSink>(), std::move(logFile));
}

// A fresh folder under $TMPDIR (or /tmp), made once per process.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvane-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  return dir;
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property: abort so that libFuzzer (or the replay) keeps the input.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "broken property: %s\n", what);
  std::abort();
}

}  // namespace orvane::fuzz
