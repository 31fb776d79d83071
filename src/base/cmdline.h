// Command-line options in the host's syntax: one or two leading dashes, "=value", boolean
// options without a value or with "=true"/"=false", a text option's value as the next
// argument, parsing stops at the first argument that is not an option ("--" ends options).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv {

struct OptionSpec {
  std::string name;
  bool isBool;
  std::string help;
};

struct ParsedOptions {
  std::map<std::string, bool> flags;         // every boolean option, default false
  std::map<std::string, std::string> texts;  // every text option, default empty
  std::vector<std::string> rest;             // arguments after the options (ignored by the host)
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome;
  ParsedOptions options;
  std::string error;  // the error line, without the usage (only for Error)
};

ParseResult parseOptions(const std::vector<OptionSpec>& specs, const std::vector<std::string>& args);

// "Usage of <program>:" and every option with its help text.
std::string usageText(const std::string& program, const std::vector<OptionSpec>& specs);

}  // namespace qv
