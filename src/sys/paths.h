// Paths, the program's own file and the home directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ferrowire::sys {

// Lexical clean-up by slash rules: repeated slashes become one, "." elements
// go, ".." removes the element before it (dropped at the root), a trailing
// slash goes, and an empty result becomes ".".
std::string CleanPath(std::string_view path);
// Joins with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);
// Everything before the last "/", cleaned; "." when there is none.
std::string DirName(std::string_view path);
bool IsAbsPath(std::string_view path);
// Absolute and cleaned, against the working directory.
Result<std::string> AbsPath(std::string_view path);

// Finds an executable: a name containing "/" is checked where it points, a
// bare name is searched along PATH. Fails with errc::no_such_file_or_directory
// ("executable file not found in $PATH") when it is nowhere.
Result<std::string> LookPath(std::string_view file);

// Records the program path as started (argv[0]); ExecDir starts from it.
void SetProgramPath(std::string_view argv0);

// Absolute directory of the running program's file.
Result<std::string> ExecDir();

// HOME when set and not empty; else the sixth field of `getent passwd <uid>`;
// else the output of `sh -c "cd && pwd"`.
Result<std::string> HomeDir();

// Runs `name` found on PATH with `args`, standard input empty, standard error
// discarded; returns its standard output. A command not found on PATH fails
// with errc::no_such_file_or_directory; a non-zero exit is an error too.
Result<std::string> RunCapture(std::string_view name, const std::vector<std::string>& args);

// The temporary directory: TMPDIR when set and not empty, else /tmp.
std::string TempDir();

}  // namespace ferrowire::sys
