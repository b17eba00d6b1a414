/*
 * A table-driven command-line parser. Each table entry ties an option name to the Options field it
 * sets, through a pointer to member, and the same table feeds the help listing. ParseOptions goes
 * through the arguments from left to right and reports a malformed line in its outcome rather than
 * printing or exiting itself. Conflicting modes are not its concern: the caller checks them
 * afterwards with ModesConflict.
 */
#include "cli/options.h"

#include <algorithm>
#include <array>
#include <optional>

#include "console/format.h"

namespace ferrowire::cli {
namespace {

// A Switch takes a value only in the "=value" form; a Text must have one, after "=" or as the next
// argument.
enum class Kind { Switch, Text };

// Exactly one of `flag` and `text` is set, and it must match `kind`: the parser dereferences the
// one that `kind` selects without a null check.
struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
  bool Options::*flag;
  std::string Options::*text;
};

// Registration order; the listing sorts by name.
const std::array<OptionDef, 9> kOptions = {{
    {"foreground", Kind::Switch, "Running in the foreground, don't create fork process.", &Options::foreground, nullptr},
    {"daemon", Kind::Switch, "Create fork process with configured user and group (internal used).", &Options::daemon, nullptr},
    {"show-pid", Kind::Switch, "Show process ID.", &Options::showPid, nullptr},
    {"showcfg", Kind::Switch, "Show current configuration.", &Options::showCfg, nullptr},
    {"passphrase", Kind::Switch, "Whether to display pass phrase when displaying configuration.", &Options::showPassphrase, nullptr},
    {"help", Kind::Switch, "Display the usage.", &Options::help, nullptr},
    {"version", Kind::Switch, "Display version information.", &Options::version, nullptr},
    {"mono", Kind::Switch, "Disable to colorize the output.", &Options::mono, nullptr},
    {"config", Kind::Text, "Specify a configuration file.", nullptr, &Options::configFile},
}};

const OptionDef* find(std::string_view name) {
  for (const auto& d : kOptions) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

// Only these spellings count; "yes" or "tRUE" gives nullopt, which the parser reports as an error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string OptionListing(std::string_view programName) {
  std::array<const OptionDef*, kOptions.size()> sorted{};
  for (size_t i = 0; i < kOptions.size(); ++i) sorted[i] = &kOptions[i];
  // Compared as string_view because `<` on two char pointers would order addresses. '-' sorts
  // before letters, so "show-pid" precedes "showcfg".
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDef* a, const OptionDef* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of ";
  out += programName;
  out += ":\n";
  for (const OptionDef* d : sorted) {
    out += "  -";
    out += d->name;
    if (d->kind == Kind::Text) out += " string";
    out += "\n    \t";
    out += d->help;
    out += "\n";
  }
  return out;
}

ParseOutcome ParseOptions(std::span<const std::string> args, std::string_view programName) {
  ParseOutcome r;
  auto fail = [&](std::string message) {
    r.exit = true;
    r.exitCode = 2;
    r.errorText = message + "\n" + OptionListing(programName);
    return r;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or a word without a dash ends the options; what follows is not looked at.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    std::optional<std::string> value;
    // Splits at the first '=' only, so "--config=a=b" keeps "a=b" as the value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* d = find(name);
    if (d == nullptr) {
      // "h" is not in the table, so it gets here and prints the listing with exit code 0, whereas
      // "help" sets its flag.
      if (name == "h") {
        r.exit = true;
        r.exitCode = 0;
        r.errorText = OptionListing(programName);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (d->kind == Kind::Switch) {
      // The next argument is never taken for a switch: "--daemon false" turns daemon on, and
      // "false" then ends the options.
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return fail(console::Format("invalid boolean value %q for -%s: %v", {*value, name, "parse error"}));
        }
        on = *b;
      }
      r.options.*(d->flag) = on;
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // Taken whatever it looks like: "--config --mono" makes "--mono" the file name. The
        // increment keeps the loop from parsing it again.
        value = args[++i];
      }
      r.options.*(d->text) = *value;
    }
  }
  return r;
}

bool ModesConflict(const Options& o) {
  int n = o.foreground + o.daemon + o.showCfg + o.help + o.version;
  return n > 1;
}

}  // namespace ferrowire::cli
