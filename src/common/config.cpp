/*
 * Reads a JSON configuration, lower-cases every object key, and answers dotted-key lookups.
 * NewConfig only decides which file to use; Init reads that file and hands the text to load, which
 * FromText also calls directly. load parses the text, stores the lower-cased tree in settings_,
 * and rejects a configuration whose cache folder equals a string member of another top-level
 * object. Lookups lower-case the key, split it on dots and search the tree, so "Logs.Dir" finds
 * both {"logs":{"dir":...}} and {"logs.dir":...}.
 */
#include "common/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/constants.h"
#include "common/paths.h"

namespace orvane::config {
namespace {

// Each byte reaches std::tolower as unsigned char, which the function requires for byte values
// above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Recurses through objects and arrays and returns scalars unchanged, so string values keep their
// case. Keys that differ only in case collapse into one, and the one visited last wins.
json::Json lowerKeys(const json::Json& v) {
  if (v.is_object()) {
    json::Json out = json::Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[lower(it.key())] = lowerKeys(it.value());
    return out;
  }
  if (v.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& item : v) out.push_back(lowerKeys(item));
    return out;
  }
  return v;
}

// Splits on every dot and keeps empty parts: "a..b" gives ["a","","b"], "a." gives ["a",""] and ""
// gives [""].
std::vector<std::string> split(std::string_view key) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    size_t j = key.find('.', i);
    parts.emplace_back(key.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts;
}

// Walks nested objects; a member whose own name holds dots matches a run of parts.
const json::Json* search(const json::Json& node, const std::vector<std::string>& parts, size_t from) {
  if (!node.is_object()) return nullptr;
  // Tries the longest run of parts first: for ["logs","dir"] it looks up "logs.dir", then "logs"
  // and, inside that, "dir".
  for (size_t to = parts.size(); to > from; --to) {
    std::string candidate = parts[from];
    for (size_t k = from + 1; k < to; ++k) candidate += "." + parts[k];
    auto it = node.find(candidate);
    if (it == node.end()) continue;
    if (to == parts.size()) return &*it;
    // A prefix that matches but leads nowhere falls through to the next shorter candidate.
    if (const auto* found = search(*it, parts, to)) return found;
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<Config>> Config::NewConfig(std::string_view path) {
  auto cfg = std::make_shared<Config>();
  // The path is not checked here; a missing file shows up as an open error from Init.
  if (!path.empty()) {
    cfg->file_ = std::string(path);
    return cfg;
  }
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running binary; the default file is looked for in its
  // folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(fmt::format("cannot find the running executable: {}", ec.message()));
  auto candidate = paths::Join(exe.parent_path().string(), constants::kConfigFileName);
  // An error from exists counts as absent, so file_ stays unset and Init loads nothing.
  if (std::filesystem::exists(candidate, ec)) cfg->file_ = candidate;
  return cfg;
}

Result<std::shared_ptr<Config>> Config::FromText(std::string_view text) {
  auto cfg = std::make_shared<Config>();
  if (auto st = cfg->load(text); !st) return Fail(st.error());
  return cfg;
}

Status Config::Init() {
  // With no file the settings stay an empty object and every getter returns its default.
  if (!file_) return {};
  std::ifstream in(*file_, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return Fail(fmt::format("open {}: {}", *file_, ec.message()));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return load(ss.str());
}

Status Config::load(std::string_view text) {
  json::Json parsed;
  try {
    // Any parse error, or a top level that is not an object, fails with kind Invalid and leaves
    // settings_ unchanged.
    parsed = json::Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("While parsing config: {}", e.what()), Error::Kind::Invalid);
  }
  if (!parsed.is_object()) {
    return Fail("While parsing config: the top level is not a JSON object", Error::Kind::Invalid);
  }
  settings_ = lowerKeys(parsed);

  // The cache folder defaults to the cache subfolder of the base path, and both sides of each
  // comparison go through paths::Abs.
  const std::string cacheDir =
      paths::Abs(GetString(constants::CacheDirKey(), paths::Join(paths::GetBasePath(), "cache")));
  for (auto it = settings_.begin(); it != settings_.end(); ++it) {
    // Only direct string members of each top-level object other than cache are compared:
    // {"logs":{"dir":"/x/c"},"cache":{"dir":"/x/c"}} fails, while a match nested one level deeper
    // passes.
    if (it.key() == "cache" || !it.value().is_object()) continue;
    for (const auto& member : it.value()) {
      if (!member.is_string()) continue;
      const auto& text = member.get_ref<const std::string&>();
      if (paths::Abs(text) == cacheDir) return Fail(std::string(kCacheNotUnique), Error::Kind::Invalid);
    }
  }
  return {};
}

const json::Json* Config::find(std::string_view key) const {
  // A null holds no value: the key reads as unset and gives the caller's default.
  const auto* v = search(settings_, split(lower(key)), 0);
  // find gives nullptr for both a missing key and a JSON null, and IsSet reports both as unset.
  return v != nullptr && !v->is_null() ? v : nullptr;
}

bool Config::IsSet(std::string_view key) const { return find(key) != nullptr; }

std::string Config::GetString(std::string_view key, std::string_view def) const {
  const auto* v = find(key);
  if (v == nullptr) return std::string(def);
  if (v->is_string()) return v->get<std::string>();
  // Other scalars become text: true gives "true" and 42 gives "42"; arrays and objects give an
  // empty string, not the default.
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  // Fixed notation with no precision gives the shortest text that reads back as the same double:
  // 1.5 gives "1.5" and 1e20 gives "100000000000000000000".
  if (v->is_number_float()) {
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, v->get<double>(), std::chars_format::fixed);
    return std::string(buf, res.ptr);
  }
  return "";
}

bool Config::GetBool(std::string_view key, bool def) const {
  const auto* v = find(key);
  if (v == nullptr) return def;
  if (v->is_boolean()) return v->get<bool>();
  // Only the six listed spellings count as true; "yes", "1.0", the number 1 and every other
  // non-boolean value give false rather than the default.
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    for (auto t : kTrue) {
      if (s == t) return true;
    }
  }
  return false;
}

}  // namespace orvane::config
