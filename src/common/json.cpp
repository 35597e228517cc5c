/*
 * Serialises nlohmann JSON values into compact text and wraps parsing in Result. The public
 * Marshal and MustMarshal overloads forward to one template, marshal, which runs the recursive
 * encode over either key-sorted or insertion-ordered values. encode writes strings through
 * AppendQuoted, which checks UTF-8 with utf8SequenceLength, and writes floats through FormatFloat.
 * encode stops at the first NaN or infinity and reports its text. marshal turns that into an
 * Invalid error, and mustMarshal turns it into the literal null.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace orvane::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is invalid.
size_t utf8SequenceLength(std::string_view text, size_t i, uint32_t& code) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  uint32_t min = 0;
  // Lead bytes 0xC0, 0xC1 and 0xF5 upward fall through to 0, as they can only start overlong or
  // out-of-range sequences; code starts from the payload bits of the lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    code = b0 & 0x1Fu;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    code = b0 & 0x0Fu;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    code = b0 & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3Fu);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800, so it yields 0; surrogate
  // halves and anything past U+10FFFF are refused too.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

// Go's text for a float that JSON cannot hold.
std::string unsupportedFloat(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Appends the encoding of v; on failure returns false with the offending value's text in bad.
template <typename J>
bool encode(std::string& out, const J& v, std::string& bad) {
  // Containers recurse and return false as soon as a nested value fails, leaving out partly
  // written; marshal then discards it.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      if (!std::isfinite(d)) {
        bad = unsupportedFloat(d);
        return false;
      }
      out += FormatFloat(d);
      return true;
    }
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return true;
    // Binary payloads have no JSON form and are written as null rather than failing.
    case nlohmann::json::value_t::binary:
      out += "null";
      return true;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!encode(out, item, bad)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // Keys come out in the container's own iteration order: sorted for Json, insertion order for
      // OrderedJson.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, it.key());
        out += ':';
        if (!encode(out, it.value(), bad)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

template <typename J>
Result<std::string> marshal(const J& value) {
  std::string out;
  std::string bad;
  if (!encode(out, value, bad)) return Fail("json: unsupported value: " + bad, Error::Kind::Invalid);
  return out;
}

template <typename J>
std::string mustMarshal(const J& value) {
  auto r = marshal(value);
  // On failure the error is dropped and null replaces the whole value, not just the offending
  // float.
  return r ? *r : std::string("null");
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t len = utf8SequenceLength(text, i, code);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      appendUnicodeEscape(out, code);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string FormatFloat(double value) {
  char buf[64];
  const double a = std::fabs(value);
  // to_chars without a precision gives the shortest text that reads back to the same double: 5.0
  // in fixed form is "5", 1e21 in scientific form is "1e+21"; zero stays fixed and prints "0".
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exponent) {
    // "1e-07" becomes "1e-7", as peers write it.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

Result<std::string> Marshal(const Json& value) { return marshal(value); }
Result<std::string> Marshal(const OrderedJson& value) { return marshal(value); }
std::string MustMarshal(const Json& value) { return mustMarshal(value); }
std::string MustMarshal(const OrderedJson& value) { return mustMarshal(value); }

// Every type not listed, integers, unsigned and floats among them, reports "number".
std::string KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// nlohmann reports parse errors as exceptions; they become Invalid failures carrying e.what().
Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what(), Error::Kind::Invalid);
  }
}

}  // namespace orvane::json
