// The pass phrase prompt.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ferrowire::sys {

// Error text of a prompt ended by the interrupt key (Ctrl-C).
inline constexpr std::string_view kInterrupted = "Interrupted";

// Writes `prompt` (when not empty) to file descriptor `fd`, reads one pass
// phrase from standard input and, whichever way it ends, writes a line feed
// to `fd`. On a terminal echo is off during the read and restored afterwards
// (also after Ctrl-C, which fails with kInterrupted); the line must hold
// exactly one word. From a pipe or file one line is read byte by byte, so
// nothing after its line feed is consumed; the end of input before a line
// feed is the error "EOF". The text is trimmed of white space at both ends.
Result<std::string> GetPassword(std::string_view prompt, int fd);

}  // namespace ferrowire::sys
