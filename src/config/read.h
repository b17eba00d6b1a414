// Finding and reading the configuration file at start-up.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "config/model.h"
#include "console/messages.h"

namespace ferrowire::config {

// Reads `configFile` (the --config text; empty: search "ferrowire.json" in the
// home directory, then beside the executable) into globalConfig and sets
// configPath; warns when the home or executable directory is unknown. On
// failure returns the fatal report with exit code 1 when no absolute path
// can be formed, 3 when a file exists but cannot be read, preprocessed or
// decoded, 2 when the search finds nothing.
console::FatalStatus readConfig(const std::string& configFile);

// Reads the background copy's hand-off file `configFile` (a path in the
// temporary directory) into globalConfig and sets configPath. The file is
// opened without following a symbolic link and refused unless it is a
// regular file of this account with mode 0600 and one link; once open it is
// removed (a failed removal is a warning). A refused or unreadable file is
// the fatal report with exit code 3 (1 when no absolute path can be formed),
// and nothing is read.
console::FatalStatus readHandOff(const std::string& configFile);

// Preprocesses and decodes configuration text read from `path` into `into`;
// readHandOff decodes with JsonSource::kHandOff.
Status decodeConfigText(std::string_view text, const std::string& path, Config& into,
                        JsonSource source = JsonSource::kPerson);

// True when `err` means the file, or a directory on the way to it, does not
// exist (ENOENT, ENOTDIR).
bool IsMissingFile(const Error& err);

}  // namespace ferrowire::config
