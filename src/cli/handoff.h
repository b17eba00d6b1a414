// Hands the resolved configuration to a background copy of the program.
#pragma once

#include <string>
#include <vector>

namespace ferrowire::cli {

// The background copy's command line after the program path.
std::vector<std::string> DaemonArguments(const std::string& tempPath, bool showPid);

// Writes `json` to a private temporary file of this process's account and
// starts the background copy with it under the same account (the copy takes
// on the configured one itself, once its listeners are bound). Returns once
// the copy has started; on any failure removes the file and ends the
// process with exit code 4.
void HandOff(const std::string& json, bool showPid);

}  // namespace ferrowire::cli
