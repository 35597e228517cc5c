/*
 * Parses command-line options in the style of Go's flag package. StringVar and BoolVar store an
 * entry that points at the caller's variable and write the default into it at once. Parse walks
 * the arguments through parseOne until it meets a non-option or "--", recording which names were
 * given and what is left over. Usage builds help text from the name-sorted map, and ParseOrExit
 * joins the two for the programs' entries.
 */
#include "common/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orvane::cli {
namespace {

ParseOutcome failure(std::string text) { return {ParseOutcome::Kind::Error, std::move(text)}; }

// Escapes each double quote and backslash and wraps the result in quotes, so ab"c becomes "ab\"c".
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Only these twelve exact spellings match; on any other text out is left as it was.
bool ParseBool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

// Registering a name again replaces the earlier entry in flags_.
void FlagSet::StringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  flags_[name] = Flag{.name = name, .usage = std::move(usage), .def = std::move(def), .text = target};
}

void FlagSet::BoolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{.name = name, .usage = std::move(usage), .def = def ? "true" : "false", .isBool = true,
                      .flag = target};
}

bool FlagSet::IsSet(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

// given_ and rest_ are cleared so each Parse starts from nothing, but targets keep whatever
// earlier parses wrote.
ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  given_.clear();
  size_t i = 0;
  bool stop = false;
  while (i < args.size() && !stop) {
    auto outcome = parseOne(args, i, stop);
    if (!outcome.ok()) return outcome;
  }
  // i is the first argument not consumed; after "--" it is already past the "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

ParseOutcome FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& stop) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') {
    stop = true;  // the first non-option, or "-" alone, ends the options
    return {};
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is dropped
      ++i;
      stop = true;
      return {};
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // Rejects a third dash or an empty name, for example "---x" or "--=1".
  if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
  ++i;

  bool hasValue = false;
  std::string_view value;
  // Splits at the first '=', so "-config=a=b" gives the name config and the value "a=b".
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is reported only when no option named help or h is registered.
    if (name == "help" || name == "h") return {ParseOutcome::Kind::Help, ""};
    return failure(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& f = it->second;
  if (f.isBool) {
    // A boolean never takes the next argument: "-auto-register false" sets true, and "false" then
    // ends the options as a non-option.
    bool v = true;
    if (hasValue && !ParseBool(value, v)) {
      return failure(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
    }
    *f.flag = v;
  } else {
    if (!hasValue) {
      if (i >= args.size()) return failure(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even when it starts with a dash, so "-config -x" sets config to
      // "-x".
      value = args[i++];
    }
    *f.text = std::string(value);
  }
  given_.push_back(f.name);
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // A short option name keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each line break in the help text is indented like the first line.
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f.isBool && f.def == "true") line += " (default true)";
    if (!f.isBool && !f.def.empty()) line += " (default " + quote(f.def) + ")";
    out += line + "\n";
  }
  return out;
}

void ParseOrExit(FlagSet& flags, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  const auto outcome = flags.Parse(args);
  switch (outcome.kind) {
    case ParseOutcome::Kind::Ok:
      return;
    case ParseOutcome::Kind::Help: {
      const std::string usage = flags.Usage();
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    }
    case ParseOutcome::Kind::Error: {
      const std::string text = outcome.error + "\n" + flags.Usage();
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      // Exit status 2 marks a usage error, while help exits with 0.
      std::exit(2);
    }
  }
}

}  // namespace orvane::cli
