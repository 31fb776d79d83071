/*
 * Parses arguments against a table of option specs and prints the usage text from the same table.
 * parseOptions fills in a default for each spec, then walks the arguments once with a single
 * index; wherever that index stops, the remainder goes to rest. Errors and help requests return
 * early, with rest still empty.
 */
#include "base/cmdline.h"

#include <algorithm>

#include "base/log.h"

namespace qv {
namespace {

const OptionSpec* findSpec(const std::vector<OptionSpec>& specs, const std::string& name) {
  for (const auto& s : specs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A boolean option's value when one is written: exactly "true" or "false".
std::optional<bool> parseBool(const std::string& v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

}  // namespace

ParseResult parseOptions(const std::vector<OptionSpec>& specs, const std::vector<std::string>& args) {
  ParseResult r{ParseOutcome::Ok, {}, {}};
  // Seeding each option lets callers look up a declared name without checking whether it was
  // given.
  for (const auto& s : specs) {
    if (s.isBool) r.options.flags[s.name] = false;
    else r.options.texts[s.name] = "";
  }
  std::size_t i = 0;
  auto fail = [&](std::string msg) {
    r.outcome = ParseOutcome::Error;
    r.error = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option (or "-") ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects "---x", "-=x" and "--=x", so a name cannot start with a dash or be empty before its
    // '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    // Splits at the first '=' only: "-a=b=c" gives name "a" and value "b=c". The value is copied
    // out before the name is cut.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionSpec* option = findSpec(specs, name);
    if (option == nullptr) {
      // Reached only when no spec has this name, so a declared "help" or "h" is treated as an
      // ordinary option.
      if (name == "help" || name == "h") {
        r.outcome = ParseOutcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (option->isBool) {
      if (value) {
        const auto b = parseBool(*value);
        if (!b) {
          return fail(format("invalid boolean value %q for -%s: parse error", *value, name));
        }
        r.options.flags[name] = *b;
      } else {
        r.options.flags[name] = true;
      }
      // A boolean never consumes the next argument; in "-x false" the word "false" ends the
      // options.
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken as it is, even with a leading dash. If an option is repeated, the last value wins.
      value = args[i++];
    }
    r.options.texts[name] = *value;
  }
  r.options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string usageText(const std::string& program, const std::vector<OptionSpec>& specs) {
  std::vector<const OptionSpec*> sorted;
  for (const auto& s : specs) sorted.push_back(&s);
  // Sorts pointers, which leaves the caller's order alone and copies no help text.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const auto* s : sorted) {
    out += "  -" + s->name;
    if (!s->isBool) out += " string";
    out += "\n    \t" + s->help + "\n";
  }
  return out;
}

}  // namespace qv
