// Finding and reading the configuration file at start-up.
#pragma once

#include <string>

#include "base/result.h"

namespace ferrowire::config {

// Reads `configFile` (the --config text; empty: search "ferrowire.json" in the
// home directory, then beside the executable) into globalConfig and sets
// configPath. On failure prints the fatal report and ends the process: 1 when
// no absolute path can be formed, 3 when a file exists but cannot be read,
// preprocessed or decoded, 2 when the search finds nothing.
void readConfig(const std::string& configFile, bool mono);

// True when `err` means the file, or a directory on the way to it, does not
// exist (ENOENT, ENOTDIR).
bool IsMissingFile(const Error& err);

}  // namespace ferrowire::config
