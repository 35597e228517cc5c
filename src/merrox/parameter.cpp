/*
 * Reads typed values out of a JSON parameter object in a fixed order: the caller's value if set,
 * then the default for an absent key, then the stored value, and otherwise an error quoting the
 * key and the value's text form. The ...Value readers take JSON-typed values, while the
 * ...ScreenParam readers accept only text and parse it with ParseIntText or ParseBoolText.
 * ValueText renders values for those messages, using formatG for floats.
 */
#include "merrox/parameter.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace orvane::merrox {
namespace {

// Params that are not an object act as empty, so every reader falls back to its default instead of
// failing.
const json::Json* find(const Params& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The value is quoted through ValueText, so text "1920" given for a number reads "...param width:
// 1920, should be of type number".
std::unexpected<Error> typeError(std::string_view key, const json::Json& value, std::string_view type) {
  return Fail(fmt::format("Invalid typed value for param {}: {}, should be of type {}", key, ValueText(value), type),
              Error::Kind::Invalid);
}

// The shortest %g form of a float: exponent form when the decimal exponent is
// below -4 or at least 6 ("1e+06", "1920", "0.5").
std::string formatG(double v) {
  // NaN, infinities and zeros are settled first because their to_chars output has no 'e' for the
  // splitting below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // With no precision given, to_chars emits the shortest digits that read back to the same double,
  // so 0.1 stays "1e-01".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string s(buf, res.ptr);  // e.g. "-1.2345e+06"
  const size_t e = s.find('e');
  const int exp = std::stoi(s.substr(e + 1));
  std::string out = v < 0 ? "-" : "";
  std::string digits;
  // Collects the mantissa digits without sign or point: for -1.2345e+06, digits is "12345", nd is
  // 5 and exp is 6.
  for (char c : s.substr(0, e)) {
    if (c != '.' && c != '-') digits += c;
  }
  const int nd = static_cast<int>(digits.size());
  // The exponent keeps at least two digits: 1234567 gives "1.234567e+06" and 1e-05 gives "1e-05".
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    return out + std::to_string(a);
  }
  // 0.00012 has exp -4, so it becomes "0." + "000" + "12".
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  // 1920 is "1.92e+03": digits "192", exp 3, so one zero is padded to give "1920".
  if (exp + 1 >= nd) return out + digits + std::string(static_cast<size_t>(exp + 1 - nd), '0');
  // 12.5 has digits "125" and exp 1, so the point goes after two digits: "12.5".
  const auto point = static_cast<size_t>(exp + 1);
  return out + digits.substr(0, point) + "." + digits.substr(point);
}

// Cuts toward zero (30.9 gives 30, -2.7 gives -2), maps NaN to 0 and clamps at or beyond 2^63 in
// magnitude before the cast, which would otherwise be undefined.
int64_t truncateToInt(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

}  // namespace

// Strings are written bare, arrays as "[a b]", objects as "map[k:v]" with nested values rendered
// recursively, and null as "<nil>".
std::string ValueText(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::string:
      return value.get<std::string>();
    case json::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Json::value_t::number_float:
      return formatG(value.get<double>());
    case json::Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case json::Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case json::Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ' ';
        first = false;
        out += ValueText(v);
      }
      return out + "]";
    }
    case json::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + ValueText(it.value());
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

Result<std::string> ParseStringValue(const Params& params, std::string_view key, std::string_view def,
                                     std::string_view callerValue) {
  // An empty caller string counts as unset, so it cannot override a parameter.
  if (!callerValue.empty()) return std::string(callerValue);
  const json::Json* v = find(params, key);
  if (v == nullptr) return std::string(def);
  if (!v->is_string()) return typeError(key, *v, "string");
  return v->get<std::string>();
}

Result<int64_t> ParseIntValue(const Params& params, std::string_view key, int64_t def, int64_t callerValue) {
  // Zero means unset, so a caller cannot force 0 over a stored parameter.
  if (callerValue != 0) return callerValue;
  const json::Json* v = find(params, key);
  if (v == nullptr) return def;
  if (!v->is_number()) return typeError(key, *v, "number");
  // Unsigned values above INT64_MAX clamp to INT64_MAX; floats go through truncateToInt, so 9.7
  // gives 9.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return truncateToInt(v->get<double>());
}

Result<double> ParseFloatValue(const Params& params, std::string_view key, double def, double callerValue) {
  if (callerValue != 0) return callerValue;
  const json::Json* v = find(params, key);
  if (v == nullptr) return def;
  if (!v->is_number()) return typeError(key, *v, "number");
  return v->get<double>();
}

Result<bool> ParseBoolValue(const Params& params, std::string_view key, bool def, bool callerValue) {
  // Only true overrides; a caller's false falls through to the parameter or the default.
  if (callerValue) return true;
  const json::Json* v = find(params, key);
  if (v == nullptr) return def;
  if (!v->is_boolean()) return typeError(key, *v, "boolean");
  return v->get<bool>();
}

Result<std::optional<std::vector<std::string>>> ParseArrayValue(
    const Params& params, std::string_view key, const std::optional<std::vector<std::string>>& def,
    const std::optional<std::vector<std::string>>& callerValue) {
  if (callerValue && !callerValue->empty()) return callerValue;
  const json::Json* v = find(params, key);
  if (v == nullptr) return def;
  if (!v->is_array()) return typeError(key, *v, "list of string");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // One non-text item fails the whole read, and the error quotes the entire list.
    if (!item.is_string()) return typeError(key, *v, "list of string");
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Result<int64_t> ParseIntText(std::string_view text) {
  int64_t out = 0;
  std::string_view digits = text;
  // from_chars rejects a leading '+', so one is stripped; signAgain then rejects a second sign
  // after it, as in "+-5", which from_chars would otherwise read as -5.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  const bool signAgain = !digits.empty() && text[0] == '+' && (digits[0] == '+' || digits[0] == '-');
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, 10);
  // Empty text, a lone sign and trailing characters ("12a" stops before the end) are all syntax
  // errors.
  if (digits.empty() || signAgain || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return Fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text), Error::Kind::Invalid);
  }
  // On overflow from_chars still consumes every digit, so this check follows the syntax check.
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", text), Error::Kind::Invalid);
  }
  return out;
}

Result<bool> ParseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return Fail(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", text), Error::Kind::Invalid);
}

// Unlike ParseIntValue, a JSON number here is a type error; only text such as "1" is accepted.
Result<int64_t> ParseIntScreenParam(const Params& params, std::string_view key, int64_t def) {
  const json::Json* v = find(params, key);
  if (v == nullptr) return def;
  if (!v->is_string()) return typeError(key, *v, "string");
  return ParseIntText(v->get_ref<const std::string&>());
}

Result<bool> ParseBoolScreenParam(const Params& params, std::string_view key, bool def) {
  const json::Json* v = find(params, key);
  if (v == nullptr) return def;
  if (!v->is_string()) return typeError(key, *v, "string");
  return ParseBoolText(v->get_ref<const std::string&>());
}

std::string MaskSecret(std::string_view secret) {
  // Only secrets longer than eight characters keep their last four: ten characters give "****"
  // plus the final four.
  if (secret.empty()) return "";
  if (secret.size() <= 8) return "****";
  return "****" + std::string(secret.substr(secret.size() - 4));
}

Params MaskApiKey(const Params& params) {
  // The copy keeps the caller's params unmasked; an api_key that is not text becomes "****".
  Params out = params;
  if (out.is_object()) {
    auto it = out.find("api_key");
    if (it != out.end()) *it = it->is_string() ? json::Json(MaskSecret(it->get<std::string>())) : json::Json("****");
  }
  return out;
}

}  // namespace orvane::merrox
