#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "merrox/types.h"

// The loop of slots that the UAS server hands out for one display area.
namespace orvane::ads {

inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kProgrammatic = "programmatic";

// Slots longer than this (or negative) are skipped as implausible.
inline constexpr int64_t kMaxSlotSeconds = 24 * 3600;

struct Slot {
  bool isLastSlot = false;
  int64_t remaining = 0;
  std::string id;
  std::string displayId;
  int64_t lengthInSeconds = 0;
  int64_t lengthInMilliseconds = 0;
  std::string type;
  std::string trackingUrl;
  std::string assetUrl;
  std::string originalAssetUrl;
  std::string mimeType;

  json::OrderedJson ToJson() const;
};

struct LoopAsset {
  std::string mimeType;
  std::string url;
};

struct Loop {
  std::vector<LoopAsset> assets;
  std::vector<std::shared_ptr<Slot>> slots;  // shared with the queue

  json::OrderedJson ToJson() const;
};

// Decodes the UAS server's answer as it came (no ids, no caching).
Result<Loop> DecodeLoop(std::string_view body);

// Decodes and prepares a loop for a display: new ids, lengths, remaining time;
// scheduled slots get their MIME type from the assets and their media cached
// (skipped with a warning when either fails). A loop with no playable slot is
// an error, so that the last known loop stays in use.
Result<Loop> parseLoop(std::string_view body, const std::string& displayId, const merrox::CacheFunc& cache,
                       std::chrono::nanoseconds assetTTL);

// The display id as one safe file-name component: bytes other than letters,
// digits, "-", "_" and "." are percent-escaped, names of dots only are escaped
// whole, the empty id becomes "%", and long ids become "~" and their SHA-256.
std::string LoopFileName(std::string_view displayId);

}  // namespace orvane::ads
