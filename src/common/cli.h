#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cli {

// Result of parsing a command line. The parser itself never prints or exits;
// ParseOrExit does that for the programs' entries.
struct ParseOutcome {
  enum class Kind {
    Ok,
    Help,   // -h or -help was given and neither is a defined option
    Error,  // unknown option, missing or malformed value; see error
  };
  Kind kind = Kind::Ok;
  std::string error;  // "flag provided but not defined: -foo", ...

  bool ok() const { return kind == Kind::Ok; }
};

// Options in the style of Go's flag package: one or two leading dashes, the
// value after "=" or as the next argument, a boolean without value is true,
// "--" ends the options, and parsing stops at the first non-option.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers an option whose value is written to *target (set to the default
  // now). The target must outlive the parse.
  void StringVar(std::string* target, std::string name, std::string def, std::string usage);
  void BoolVar(bool* target, std::string name, bool def, std::string usage);

  ParseOutcome Parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool IsSet(std::string_view name) const;

  // "Usage of <program>:" and one entry per option, sorted by name, each with
  // its help text and a non-empty default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name, usage, def;
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };

  ParseOutcome parseOne(const std::vector<std::string>& args, size_t& i, bool& stop);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(std::string_view text, bool& out);

// Parses argv[1..]; on -h/-help writes the usage to standard output and exits
// 0; on an error writes it and the usage to standard error and exits 2.
void ParseOrExit(FlagSet& flags, int argc, const char* const* argv);

}  // namespace orvane::cli
