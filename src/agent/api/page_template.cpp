/*
 * Renders small HTML page templates. Parse turns the text into a tree of nodes: literal text,
 * value directives and if-blocks with their children. Render walks that tree against a map of
 * named values and writes each value with the escaping its directive names. The free escaping
 * functions are also used outside the template, so each one works on its own input alone.
 */
#include "agent/api/page_template.h"

#include <cctype>

namespace orvane::agentapi {
namespace {

using Node = PageTemplate::Node;

// Replaces the five characters that could end or break a quoted attribute; for example "a?x=1&y=2"
// becomes "a?x=1&amp;y=2".
std::string escapeHtmlAttr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// These are the URL unreserved characters; any other byte is percent-encoded by the two query
// encoders.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// High nibble, then low nibble, in upper-case hex; for example 0x20 gives "%20" and 0xC3 gives
// "%C3".
std::string percent(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

// Parses nodes until "{{end}}" (when nested) or the end of the text.
Result<std::vector<Node>> parseNodes(std::string_view& text, bool nested) {
  // The text view is passed by reference and consumed as it is parsed. A nested call for an
  // if-block therefore leaves the caller's view just after that block's "{{end}}". Example: "a{{if
  // B}}x{{end}}y" gives Text "a", If B with child Text "x", then Text "y".
  std::vector<Node> nodes;
  while (!text.empty()) {
    const auto open = text.find("{{");
    if (open != 0) {
      const auto n = open == std::string_view::npos ? text.size() : open;
      nodes.push_back(Node{Node::Kind::Text, std::string(text.substr(0, n)), {}});
      text.remove_prefix(n);
      continue;
    }
    // The first "}}" ends the action, so an action cannot contain "}}".
    const auto close = text.find("}}");
    if (close == std::string_view::npos) return Fail("unclosed action", Error::Kind::Invalid);
    const std::string_view action = text.substr(2, close - 2);
    text.remove_prefix(close + 2);
    if (action == "end") {
      if (!nested) return Fail("unexpected {{end}}", Error::Kind::Invalid);
      return nodes;
    }
    // An action must be a verb, one space, then the name. Everything after that first space is the
    // name, so "json A B" names "A B".
    const auto space = action.find(' ');
    if (space == std::string_view::npos) return Fail("unknown action {{" + std::string(action) + "}}", Error::Kind::Invalid);
    const std::string_view verb = action.substr(0, space);
    const std::string name(action.substr(space + 1));
    if (name.empty()) return Fail("missing name in {{" + std::string(action) + "}}", Error::Kind::Invalid);
    if (verb == "if") {
      auto children = parseNodes(text, true);
      if (!children) return Fail(children.error());
      nodes.push_back(Node{Node::Kind::If, name, std::move(*children)});
    } else if (verb == "json") {
      nodes.push_back(Node{Node::Kind::Json, name, {}});
    } else if (verb == "url") {
      nodes.push_back(Node{Node::Kind::Url, name, {}});
    } else if (verb == "query") {
      nodes.push_back(Node{Node::Kind::Query, name, {}});
    } else {
      return Fail("unknown action {{" + std::string(action) + "}}", Error::Kind::Invalid);
    }
  }
  // Reaching the end of the text inside an if-block means its "{{end}}" is missing.
  if (nested) return Fail("missing {{end}}", Error::Kind::Invalid);
  return nodes;
}

// Output is appended to out as the nodes are walked, so a failure can leave part of the page in
// out. Render discards it by returning the failure. Children of a false If are skipped entirely,
// so a missing or wrong-kind value inside them is never checked.
Status renderNodes(const std::vector<Node>& nodes, const TemplateValues& values, std::string& out) {
  for (const auto& node : nodes) {
    if (node.kind == Node::Kind::Text) {
      out += node.text;
      continue;
    }
    auto it = values.find(node.text);
    if (it == values.end()) return Fail("no value for " + node.text, Error::Kind::Invalid);
    const TemplateValue& v = it->second;
    switch (node.kind) {
      case Node::Kind::If: {
        const bool* b = std::get_if<bool>(&v);
        if (b == nullptr) return Fail(node.text + " is not a boolean", Error::Kind::Invalid);
        if (*b) {
          if (auto st = renderNodes(node.children, values, out); !st) return st;
        }
        break;
      }
      case Node::Kind::Json: {
        const auto* j = std::get_if<json::OrderedJson>(&v);
        if (j == nullptr) return Fail(node.text + " is not JSON", Error::Kind::Invalid);
        auto encoded = json::Marshal(*j);
        if (!encoded) return Fail(encoded.error());
        out += *encoded;
        break;
      }
      case Node::Kind::Url:
      case Node::Kind::Query: {
        const auto* s = std::get_if<std::string>(&v);
        if (s == nullptr) return Fail(node.text + " is not text", Error::Kind::Invalid);
        out += node.kind == Node::Kind::Url ? EscapeUrlAttribute(*s) : EscapeQueryPart(*s);
        break;
      }
      case Node::Kind::Text: break;
    }
  }
  return {};
}

}  // namespace

// Example: "JavaScript:x" lower-cases to a scheme outside http and https and gives "#ZgotmplZ".
// "/a:b" has a "/" before the colon, so it counts as relative and is kept.
std::string EscapeUrlAttribute(std::string_view url) {
  // A scheme is what precedes the first ":" when no "/", "?" or "#" comes before it.
  const auto colon = url.find(':');
  const auto delim = url.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return "#ZgotmplZ";
  }
  // Bytes that cannot stand in a URL are percent-encoded; the URL's own
  // structure ("/", "?", "&", "%" ...) stays.
  std::string out;
  for (unsigned char c : url) {
    // Control bytes, space, DEL and every non-ASCII byte are encoded one byte at a time, so a
    // UTF-8 character becomes several %XX groups.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == '\\') {
      out += percent(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return escapeHtmlAttr(out);
}

// Example: "a b&c" gives "a%20b%26c", where QueryEscape would give "a+b%26c".
std::string EscapeQueryPart(std::string_view value) {
  std::string out;
  for (unsigned char c : value) out += unreserved(c) ? std::string(1, static_cast<char>(c)) : percent(c);
  return out;
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == ' ') {
      out += '+';
    } else {
      out += unreserved(c) ? std::string(1, static_cast<char>(c)) : percent(c);
    }
  }
  return out;
}

// Any parse error comes back with "template: <name>: " put in front, the same prefix Render uses.
Result<std::shared_ptr<const PageTemplate>> PageTemplate::Parse(std::string_view name, std::string_view text) {
  auto nodes = parseNodes(text, false);
  if (!nodes) return Fail("template: " + std::string(name) + ": " + nodes.error().message, Error::Kind::Invalid);
  auto t = std::make_shared<PageTemplate>();
  t->name_ = std::string(name);
  t->nodes_ = std::move(*nodes);
  return std::shared_ptr<const PageTemplate>(std::move(t));
}

Result<std::string> PageTemplate::Render(const TemplateValues& values) const {
  std::string out;
  if (auto st = renderNodes(nodes_, values, out); !st) {
    return Fail("template: " + name_ + ": " + st.error().message, Error::Kind::Invalid);
  }
  return out;
}

}  // namespace orvane::agentapi
