#pragma once

// A small HTML page template with escaping chosen by where a value lands:
//   {{json Name}}   a JSON literal inside a script block ("<", ">", "&",
//                   U+2028 and U+2029 escaped, so "</script>" cannot end it)
//   {{url Name}}    a URL in an attribute: only http, https or a relative
//                   URL, anything else becomes "#ZgotmplZ"; then attribute-escaped
//   {{query Name}}  a value inside a URL's query in an attribute: every byte
//                   but the unreserved ones percent-encoded
//   {{if Name}} ... {{end}}  kept when the boolean Name is true
// The template is parsed once; an unknown directive is a parse error.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace orvane::agentapi {

using TemplateValue = std::variant<bool, std::string, json::OrderedJson>;
using TemplateValues = std::map<std::string, TemplateValue, std::less<>>;

class PageTemplate {
 public:
  static Result<std::shared_ptr<const PageTemplate>> Parse(std::string_view name, std::string_view text);
  // Fails when a value is missing or of the wrong kind for its place.
  Result<std::string> Render(const TemplateValues& values) const;

  struct Node {
    enum class Kind { Text, Json, Url, Query, If } kind = Kind::Text;
    std::string text;  // literal text, or the value's name
    std::vector<Node> children;  // of an If
  };

 private:
  std::string name_;
  std::vector<Node> nodes_;
};

// The attribute-safe form of a URL ("#ZgotmplZ" for an unsafe scheme).
std::string EscapeUrlAttribute(std::string_view url);
// Percent-encodes everything but A-Z a-z 0-9 "-" "." "_" "~".
std::string EscapeQueryPart(std::string_view value);
// Form encoding of a query value: spaces as "+", the rest percent-encoded.
std::string QueryEscape(std::string_view value);

}  // namespace orvane::agentapi
