// Starting the background copy of the program.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace ferrowire::sys {

// Absolute path of the running program's file.
Result<std::string> SelfExecutable();

// Starts `path` with `argv` (argv[0] included) in a new session, with the
// standard streams, working directory, environment and account of this
// process. Does not wait for it; a failure before its program runs comes
// back as the error.
Status StartDetached(const std::string& path, const std::vector<std::string>& argv);

}  // namespace ferrowire::sys
