// Command-line options: the process-wide option values and their parser.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ferrowire::cli {

struct Options {
  bool foreground = false;      // --foreground
  bool daemon = false;          // --daemon
  bool showPid = false;         // --show-pid
  bool showCfg = false;         // --showcfg
  bool showPassphrase = false;  // --passphrase
  bool help = false;            // --help
  bool version = false;         // --version
  bool mono = false;            // --mono
  std::string configFile;       // --config, exactly as typed
};

// What the parse decided. When `exit` is set the program writes
// `errorText` to standard error and ends with `exitCode` (0 for "-h",
// 2 for a malformed command line); otherwise it goes on with `options`.
struct ParseOutcome {
  Options options;
  bool exit = false;
  int exitCode = 0;
  std::string errorText;
};

// Parses the arguments after the program name. `programName` is argv[0]
// exactly as typed (shown in the option listing).
ParseOutcome ParseOptions(std::span<const std::string> args, std::string_view programName);

// "Usage of <program>:" and every option with its help text.
std::string OptionListing(std::string_view programName);

// True when more than one of --foreground, --daemon, --showcfg, --help and
// --version is on.
bool ModesConflict(const Options& o);

}  // namespace ferrowire::cli
