// The private temporary file that carries the resolved configuration to the
// background copy.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace ferrowire::sys {

struct TempFileResult {
  std::string path;  // empty when no file was created
  Status error;
};

// Creates `prefix` + random decimal digits in the temporary directory,
// exclusively (never follows or reuses an existing name), with permission
// bits 0600 from its first byte, writes `data`, then sets `mode` on the
// open file. The file belongs to this process's account: it is never given
// to another one. On a failure after creation the path comes back with the
// error so the caller can remove the file.
TempFileResult CreateTempByData(std::string_view data, mode_t mode, std::string_view prefix);

// True when `path` lies in the temporary directory: a plain byte prefix test
// against the directory plus "/", the path taken as given.
bool InTempDir(const std::string& path);

// Removes `path` when it lies in the temporary directory (InTempDir);
// otherwise does nothing.
Status DeleteTempFiles(const std::string& path);

// Opens a hand-off file for reading without following a symbolic link and
// accepts it only when it is a regular file with one link, owned by this
// process's effective user and with permission bits 0600; nothing is read.
// Returns the open descriptor, or an error naming the path and the fault.
Result<int> OpenHandOffFile(const std::string& path);

}  // namespace ferrowire::sys
