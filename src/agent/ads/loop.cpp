/*
 * Decodes the UAS server's loop answer and prepares it for one display. DecodeLoop checks only the
 * shape: a missing or null list is accepted as empty, a null item becomes a default entry, and a
 * wrong type fails with an Invalid error. parseLoop then drops slots it cannot play, gives each
 * kept slot a new id, and caches scheduled media through the caller's cache function. ToJson
 * writes fixed keys in insertion order. LoopFileName names the on-disk copy of a display's loop.
 */
#include "agent/ads/loop.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <limits>
#include <map>

#include "common/logger.h"
#include "common/uuid.h"

namespace orvane::ads {
namespace {

constexpr std::string_view kTag = "Loop Manager";
// An escaped name up to this length is used as it is; longer ones switch to the "~" hash form,
// which is always 65 bytes.
constexpr size_t kMaxFileNameBytes = 200;

// A missing or null key succeeds and leaves `out` untouched, so the struct's default stays.
Status readText(const json::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("loop: \"{}\" should be a string", key), Error::Kind::Invalid);
  out = it->get<std::string>();
  return {};
}

// Accepts signed integers and unsigned ones up to INT64_MAX. A fraction such as 1.5, a string, or
// 9223372036854775808 fails: that last one is unsigned, fails the range test, and is then excluded
// from the signed branch.
Status readInt(const json::Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  return Fail(fmt::format("loop: \"{}\" should be a whole number", key), Error::Kind::Invalid);
}

}  // namespace

json::OrderedJson Slot::ToJson() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["IsLastSlot"] = isLastSlot;
  j["Remaining"] = remaining;
  j["id"] = id;
  j["display_id"] = displayId;
  j["length_in_seconds"] = lengthInSeconds;
  j["length_in_milliseconds"] = lengthInMilliseconds;
  j["type"] = type;
  j["tracking_url"] = trackingUrl;
  j["asset_url"] = assetUrl;
  j["original_asset_url"] = originalAssetUrl;
  j["mime_type"] = mimeType;
  return j;
}

json::OrderedJson Loop::ToJson() const {
  json::OrderedJson j = json::OrderedJson::object();
  json::OrderedJson a = json::OrderedJson::array();
  for (const auto& x : assets) a.push_back({{"mime_type", x.mimeType}, {"url", x.url}});
  json::OrderedJson s = json::OrderedJson::array();
  for (const auto& x : slots) s.push_back(x->ToJson());
  j["assets"] = std::move(a);
  j["slots"] = std::move(s);
  return j;
}

Result<Loop> DecodeLoop(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("loop: the answer should be an object", Error::Kind::Invalid);
  Loop loop;
  // A null entry still appends an empty LoopAsset, so the list keeps one entry per item of the
  // answer.
  if (auto it = parsed->find("assets"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("loop: \"assets\" should be a list", Error::Kind::Invalid);
    for (const auto& item : *it) {
      LoopAsset a;
      if (!item.is_null()) {
        if (!item.is_object()) return Fail("loop: an asset should be an object", Error::Kind::Invalid);
        if (auto s = readText(item, "mime_type", a.mimeType); !s) return Fail(s.error());
        if (auto s = readText(item, "url", a.url); !s) return Fail(s.error());
      }
      loop.assets.push_back(std::move(a));
    }
  }
  if (auto it = parsed->find("slots"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return Fail("loop: \"slots\" should be a list", Error::Kind::Invalid);
    for (const auto& item : *it) {
      // A null slot becomes a default slot with length 0 and an empty type; parseLoop's length
      // check accepts it and keeps it.
      auto slot = std::make_shared<Slot>();
      if (!item.is_null()) {
        if (!item.is_object()) return Fail("loop: a slot should be an object", Error::Kind::Invalid);
        Status s;
        // Only these four fields come from the answer; ids, the display id and the derived lengths
        // are set by parseLoop.
        if (!(s = readInt(item, "length_in_seconds", slot->lengthInSeconds))) return Fail(s.error());
        if (!(s = readText(item, "type", slot->type))) return Fail(s.error());
        if (!(s = readText(item, "tracking_url", slot->trackingUrl))) return Fail(s.error());
        if (!(s = readText(item, "asset_url", slot->assetUrl))) return Fail(s.error());
      }
      loop.slots.push_back(std::move(slot));
    }
  }
  return loop;
}

Result<Loop> parseLoop(std::string_view body, const std::string& displayId, const merrox::CacheFunc& cache,
                       std::chrono::nanoseconds assetTTL) {
  auto decoded = DecodeLoop(body);
  if (!decoded) return Fail(decoded.error());
  std::map<std::string, std::string> mimeTypes;
  // The map is keyed by URL, so when two assets share a URL the later MIME type wins.
  for (const auto& a : decoded->assets) mimeTypes[a.url] = a.mimeType;

  Loop out;
  out.assets = std::move(decoded->assets);
  for (auto& slot : decoded->slots) {
    // Lengths from 0 to 86,400 seconds are kept, so lengthInMilliseconds can be at most
    // 86,400,000.
    if (slot->lengthInSeconds < 0 || slot->lengthInSeconds > kMaxSlotSeconds) {
      logger::Warningf(kTag, "Skipping slot with an implausible length", {{"length", slot->lengthInSeconds}});
      continue;
    }
    // Ids are fresh on every parse, so a loop read again from disk gets ids different from any
    // handed out before.
    slot->id = uuid::NewV4();
    slot->displayId = displayId;
    slot->lengthInMilliseconds = slot->lengthInSeconds * 1000;
    slot->isLastSlot = false;
    // Only programmatic slots start with time to be filled by ads; scheduled slots keep remaining
    // at 0.
    if (slot->type == kProgrammatic) slot->remaining = slot->lengthInSeconds;
    if (slot->type == kScheduled) {
      auto mime = mimeTypes.find(slot->assetUrl);
      if (mime == mimeTypes.end()) {
        logger::Warningf(kTag, "Skipping scheduled slot with no mimetype", {{"url", slot->assetUrl}});
        continue;
      }
      slot->mimeType = mime->second;
      // With no cache function the server URL is used as it is. On success, assetUrl becomes the
      // cached location, and originalAssetUrl keeps the server URL that a later confirmation
      // returns.
      Result<std::string> local = cache ? cache(slot->assetUrl, assetTTL) : Result<std::string>(slot->assetUrl);
      if (!local) {
        logger::Warningf(kTag, "Failed to cache scheduled slot",
                         {{"url", slot->assetUrl}, {"error", local.error().message}});
        continue;
      }
      slot->originalAssetUrl = slot->assetUrl;
      slot->assetUrl = *local;
    }
    out.slots.push_back(std::move(slot));
  }
  if (out.slots.empty()) return Fail("Loop has no playable slot", Error::Kind::Invalid);
  // The flag marks the last slot that was kept, which may not be the last slot of the answer;
  // GetNext starts the next refill when it hands this slot out.
  out.slots.back()->isLastSlot = true;
  return out;
}

// Examples: "display-0" stays as it is, "a/b" becomes "a%2Fb", and ".." becomes "%2E%2E". Letters
// are kept only below 0x80, so every non-ASCII byte is escaped.
std::string LoopFileName(std::string_view displayId) {
  if (displayId.empty()) return "%";
  const bool dotsOnly = displayId.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : displayId) {
    if ((std::isalnum(c) || c == '-' || c == '_' || (c == '.' && !dotsOnly)) && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // The length is checked after escaping, so an id of 70 "/" bytes escapes to 210 bytes and takes
  // the hash form. The hash is taken over the raw id, not the escaped text.
  if (out.size() <= kMaxFileNameBytes) return out;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(displayId.data(), displayId.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hashed = "~";
  for (unsigned int i = 0; i < len; ++i) hashed += fmt::format("{:02x}", digest[i]);
  return hashed;
}

}  // namespace orvane::ads
