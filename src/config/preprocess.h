// The configuration dialect: whole-line comments ("#", "//"), include lines
// ("%path"), continuation lines (ending in " \") and a line-by-line check of
// delimiters that names the file and line of a fault. PreprocessJson turns
// such text into plain single-line JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ferrowire::config {

// How includes reach the file system; tests pass an in-memory one.
using FileReader = std::function<Result<std::string>(const std::string& path)>;

// What one configuration may cost: included files in all (each include line
// counts, a file included twice counts twice) and bytes of JSON after every
// include is in place.
struct PreprocessLimits {
  size_t includes = 1024;
  size_t bytes = size_t{4} << 20;
};

// No bound: for the hand-off file, which this program wrote itself from a
// configuration that passed the bounds, with file texts in place.
inline constexpr PreprocessLimits kUnboundedPreprocess{SIZE_MAX, SIZE_MAX};

// The dialect text `text`, read from `fileName`, as plain JSON. Include paths
// are relative to the directory of the file holding the include line, and
// are read with sys::ReadWholeFile. Errors
// of included files come back unchanged. Fails on the first fault: a bad
// delimiter, an include that loops back, a continuation line shorter than
// its offset, more includes or more JSON than `limits` allow (named by the
// line that went over).
Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName,
                                   const PreprocessLimits& limits = {});
Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName,
                                   const FileReader& readFile, const PreprocessLimits& limits = {});

// The delimiter check of one line about to be appended after
// `previousText`; `lineNumber` counts from 1 in `fileName`.
Status checkJsonError(std::string_view previousText, std::string_view line,
                      const std::string& fileName, int lineNumber);

}  // namespace ferrowire::config
