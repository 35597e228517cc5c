#include "agent/cache/url_normalize.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace orvane::cache {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

void appendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Characters that no part of a URL may hold literally; they are encoded
// rather than refused, as browsers do.
bool needsEncoding(unsigned char c) {
  switch (c) {
    case ' ': case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return c >= 0x80;
  }
}

// Where the path begins: characters before it (scheme and authority) are
// left to the parser, which refuses what they may not hold.
size_t pathStart(std::string_view in) {
  const size_t sep = in.find("://");
  if (sep == std::string_view::npos) {
    const size_t colon = in.find(':');
    return colon == std::string_view::npos ? 0 : colon + 1;
  }
  const size_t end = in.find_first_of("/?#", sep + 3);
  return end == std::string_view::npos ? in.size() : end;
}

Result<std::string> preEncode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const size_t start = pathStart(in);
  for (size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL", Error::Kind::Invalid);
    if (c == '%') {
      if (i + 2 >= in.size() || hexValue(in[i + 1]) < 0 || hexValue(in[i + 2]) < 0) {
        return Fail(fmt::format("invalid URL escape \"{}\"", in.substr(i, std::min<size_t>(3, in.size() - i))),
                    Error::Kind::Invalid);
      }
    }
    if (i >= start && needsEncoding(c)) {
      appendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Upper-cases the digits of every escape and decodes those of unreserved
// characters; `lowerDecoded` lower-cases what it decodes (a host is
// case-insensitive, "%41" in it is "a").
std::string normalizeEscapes(std::string_view in, bool lowerDecoded = false) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      const auto c = static_cast<unsigned char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      if (isUnreserved(c)) {
        out += static_cast<char>(lowerDecoded ? std::tolower(c) : c);
      } else {
        appendEscape(out, c);
      }
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string decode(std::string_view in, bool plusIsSpace) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else if (plusIsSpace && in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return out;
}

// Encoding of a query key or value: unreserved characters stay, a space
// becomes "+", everything else is escaped.
std::string queryEscape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

std::string sortQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        params.emplace_back(decode(part, true), "");
      } else {
        params.emplace_back(decode(part.substr(0, eq), true), decode(part.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', 1);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

std::string lower(std::string_view in) {
  std::string out(in);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<std::string> Normalize(std::string_view raw) {
  auto encoded = preEncode(raw);
  if (!encoded) return Fail(fmt::format("parse \"{}\": {}", raw, encoded.error().message), Error::Kind::Invalid);
  auto parsed = boost::urls::parse_uri(*encoded);
  if (!parsed) {
    return Fail(fmt::format("parse \"{}\": {}", raw, parsed.error().message()), Error::Kind::Invalid);
  }
  const boost::urls::url_view u = *parsed;
  // After an authority the path is empty or starts with "/" (RFC 3986,
  // path-abempty). Boost.URL 1.81 takes "http://h:80x/p" as port "80" and path
  // "x/p"; joined again that would name another host.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return Fail(fmt::format("parse \"{}\": invalid port", raw), Error::Kind::Invalid);
  }

  // Assembled by hand: the URL setters would guard a path starting with "//"
  // by a "/." that the key must not have.
  const std::string scheme = lower(u.scheme());
  std::string out = scheme + ":";
  if (u.has_authority()) {
    out += "//";
    if (u.has_userinfo()) out += normalizeEscapes(u.encoded_userinfo()) + "@";
    out += normalizeEscapes(lower(u.encoded_host()), true);
    if (u.has_port()) {
      const auto port = u.port_number();
      const bool isDefault = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
      if (!isDefault) out += ":" + std::string(u.port());
    }
  }
  std::string path = removeDotSegments(normalizeEscapes(u.encoded_path()));
  // One trailing slash goes. A path ending in "//" ends in a duplicate slash,
  // which is kept whole: taking one of its slashes would leave a trailing
  // slash that the next normalisation takes again, so the key would not be
  // its own key.
  if (path.ends_with('/') && !path.ends_with("//")) path.pop_back();
  // Without an authority a path must not begin with "//", or it reads as one
  // ("http:/a/..//h" would become host "h"). "/." keeps it a path, as URL
  // serialisers do, and resolves away again on the next normalisation.
  if (!u.has_authority() && path.starts_with("//")) path.insert(0, "/.");
  out += path;
  if (u.has_query()) {
    const std::string query = sortQuery(u.encoded_query());
    if (!query.empty()) out += "?" + query;
  }
  if (u.has_fragment()) out += "#" + normalizeEscapes(u.encoded_fragment());
  return out;
}

}  // namespace orvane::cache
