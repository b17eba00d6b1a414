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
// bits 0600 from its first byte, writes `data`, then sets `mode` and the
// owner `uid`:`gid` on the open file. On a failure after creation the path
// comes back with the error so the caller can remove the file.
TempFileResult CreateTempByData(std::string_view data, mode_t mode, uid_t uid, gid_t gid,
                                std::string_view prefix);

// Removes `path` when it lies in the temporary directory (a plain byte
// prefix test against the directory plus "/"); otherwise does nothing.
Status DeleteTempFiles(const std::string& path);

}  // namespace ferrowire::sys
