// Loading of the certificate, key and CA files named in globalConfig.
#pragma once

#include <string>
#include <string_view>

#include "console/messages.h"

namespace ferrowire::config {

struct Config;

// How many times the user is asked for the pass phrase of one encrypted key
// (each answer is tested; so a pair is tested at most kPassphrasePrompts + 1
// times).
inline constexpr int kPassphrasePrompts = 3;

// A configured path: trimmed; empty stays empty; "/..." stays as it is;
// anything else is joined to the directory of `configFile`.
std::string ResolvePath(std::string_view configured, std::string_view configFile);

// Works through the tunnels of globalConfig in order: resolves and reads each
// side's certificate, key and CA files into it, tests every pair (asking on
// standard error / standard input for the pass phrase of an encrypted key),
// and reports each problem as a warning. The first tunnel with a problem
// ends the work there: the fatal report with exit code 2.
console::FatalStatus loadFiles();

// Sets cfg.WorkDir to the working directory when a certificate, key or CA
// path of a loaded side is relative, and clears it otherwise, so that the
// files can be read again later from wherever the process then runs.
void NoteWorkDir(Config& cfg);

}  // namespace ferrowire::config
