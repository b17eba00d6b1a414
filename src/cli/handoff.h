// Hands the resolved configuration to a background copy of the program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sys/privileges.h"

namespace ferrowire::cli {

// The background copy's command line after the program path.
std::vector<std::string> DaemonArguments(const std::string& tempPath, bool mono, bool showPid);

// Writes `json` to a private temporary file owned by uid:gid and starts the
// background copy with it, running as `account` when given. Returns once the
// copy has started; on any failure removes the file and ends the process
// with exit code 4.
void HandOff(const std::string& json, uid_t uid, gid_t gid, bool mono, bool showPid,
             const sys::AccountSwitch* account = nullptr);

}  // namespace ferrowire::cli
