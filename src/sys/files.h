// Reading the files the configuration names: regular files of bounded size
// only, so that a FIFO, a device or a huge file cannot hang or exhaust the
// program at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace ferrowire::sys {

inline constexpr size_t kMaxFileSize = size_t{64} << 20;

// Reads the regular file at `path` whole. Opening never blocks (a FIFO
// without a writer included); anything but a regular file fails with
// "<path> isn't a regular file", a file over kMaxFileSize with "<path> is
// larger than 64 MiB", and system errors with "open/read <path>: ..." (a
// missing file keeps its errno in the error's code).
Result<std::string> ReadRegularFile(const std::string& path);

// ReadRegularFile with the wording of the configuration file and its
// includes: the path's status is looked at first, so that a missing file
// fails with "stat <path>: ..." (its errno kept in the error's code, as a
// missing directory on the way) and a directory with "<path> isn't a file".
Result<std::string> ReadWholeFile(const std::string& path);

// The same for a file already open as `fd` (left open), named `path` in
// errors, of at most `limit` bytes.
Result<std::string> ReadOpenFile(int fd, const std::string& path, size_t limit = kMaxFileSize);

// Reads `fd` to its end (a file, or a pipe until every writer has closed
// it), appending to `out` and going on after EINTR. Returns 0 at the end,
// EFBIG when `out` would grow past `limit` bytes (what was read before
// stays), else the errno of the read that failed.
int ReadToEnd(int fd, std::string& out, size_t limit = SIZE_MAX);

// Raises the soft limit of open descriptors to the hard limit.
void RaiseOpenFileLimit();

}  // namespace ferrowire::sys
