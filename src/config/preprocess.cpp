/*
 * Flattens commented configuration text and its includes into one string of JSON. The recursive
 * walk goes line by line: comments are dropped, an include line is replaced by the result of a
 * nested call, and other lines are appended without their line breaks. Before most appends
 * checkJsonError compares the last character so far with the first new one. A single Run is passed
 * by reference through the recursion, so the chain of open files and both counters cover the whole
 * tree, while output and continuation offset belong to one file.
 */
#include "config/preprocess.h"

#include <vector>

#include "base/strings.h"
#include "sys/files.h"
#include "sys/paths.h"

namespace ferrowire::config {
namespace {

// The dialect expects includes to form a tree; a chain this deep is taken as
// a loop we could not see by name (a symbolic link, say).
constexpr size_t kMaxIncludeDepth = 32;

std::string lineError(std::string_view what, int lineNumber, const std::string& fileName) {
  return std::string(what) + " in line " + std::to_string(lineNumber) + " of file " + fileName;
}

// The position right after the third double quote of a key/value piece, or
// right after the first one otherwise, where the following lines continue.
size_t continuationOffset(std::string_view piece) {
  // For `  "key": "abc` the quotes stand at 2, 6 and 9, so the result is 10 and later lines lose
  // their first 10 bytes.
  size_t quotes[3];
  size_t found = 0;
  for (size_t i = 0; i < piece.size() && found < 3; ++i) {
    if (piece[i] == '"') quotes[found++] = i;
  }
  // The caller has already cut the " \" suffix, so a backslash still at the end here is a second
  // one, and the first quote sets the column instead.
  if (found == 3 && !EndsWith(piece.substr(quotes[2] + 1), "\\")) return quotes[2] + 1;
  return found > 0 ? quotes[0] + 1 : piece.size() + 1;
}

// Identity of a file in the include chain: its absolute, cleaned path.
std::string chainKey(const std::string& path) {
  // Without an absolute path the cleaned one is used, so the loop check still has a name to
  // compare.
  auto abs = sys::AbsPath(path);
  return abs ? *abs : sys::CleanPath(path);
}

// One run over a file and its includes.
struct Run {
  // A reference, so the reader must outlive the Run.
  const FileReader& readFile;
  PreprocessLimits limits;
  std::vector<std::string> chain;  // the files being read, outermost first
  size_t includes = 0;             // include lines followed so far
  size_t bytes = 0;                // JSON produced so far, in all files
};

// 4194304 gives "4 MiB" and 1000 gives "1000 bytes".
std::string sizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Counts `n` more bytes of JSON against the run's bound.
Status addBytes(Run& run, size_t n, int lineNumber, const std::string& fileName) {
  // Callers count before they append, and a total equal to the bound still passes.
  run.bytes += n;
  if (run.bytes <= run.limits.bytes) return std::nullopt;
  return Error{lineError("Configuration larger than " + sizeText(run.limits.bytes), lineNumber, fileName)};
}

Result<std::string> preprocess(std::string_view text, const std::string& fileName, Run& run) {
  std::vector<std::string>& chain = run.chain;
  std::string out;
  long offset = -1;  // continuation offset; -1 while no continuation is open
  int lineNumber = 0;
  for (const std::string& line : Split(text, "\n")) {
    ++lineNumber;
    std::string_view stripped = TrimSpace(line);
    // Leading blanks stay because continuation offsets count from the start of the line.
    std::string_view trimmed = TrimRight(line, " \t\r\n");

    // Inside a continuation a line starting with "#" or "//" is text, not a comment.
    if (offset < 0 && (StartsWith(stripped, "#") || StartsWith(stripped, "//"))) continue;

    if (offset < 0 && StartsWith(stripped, "%")) {
      std::string path(TrimRight(stripped.substr(1), "\\"));
      if (!sys::IsAbsPath(path)) path = sys::JoinPath(sys::DirName(fileName), path);
      std::string key = chainKey(path);
      // The chain holds only files still being read, so including one file twice side by side is
      // no loop.
      for (const std::string& open : chain) {
        if (open == key) return Fail(lineError("Include loop (" + path + ")", lineNumber, fileName));
      }
      // The outermost file is the first entry, so at most 31 includes can be nested below it.
      if (chain.size() >= kMaxIncludeDepth) {
        return Fail(lineError("Too many nested includes (" + path + ")", lineNumber, fileName));
      }
      if (++run.includes > run.limits.includes) {
        return Fail(lineError("More than " + std::to_string(run.limits.includes) + " included files (" + path + ")",
                              lineNumber, fileName));
      }
      auto included = run.readFile(path);
      if (!included) return Fail(included.error());
      chain.push_back(key);
      auto json = preprocess(*included, path, run);
      chain.pop_back();
      if (!json) return json;
      // The nested call has already counted these bytes, so addBytes is not called again.
      out += *json;
      continue;
    }

    // A line with only a backslash is no continuation, since trimming removes the blank before it.
    bool continues = stripped.size() >= 2 && EndsWith(stripped, " \\");
    if (continues || offset >= 0) {
      std::string_view piece = continues ? trimmed.substr(0, trimmed.size() - 2) : trimmed;
      std::string_view add = piece;
      if (offset < 0) {
        // `"a": "x \` sets the offset to 6; a next line of six spaces and `y"` adds just `y"`,
        // giving `"a": "xy"`.
        offset = static_cast<long>(continuationOffset(piece));
      } else {
        // Trailing blanks are gone and the offset is at least 1, so an empty line in a
        // continuation fails here too.
        if (piece.size() < static_cast<size_t>(offset)) {
          return Fail(lineError("Invalid continuation line (shorter than offset " +
                                    std::to_string(offset) + ")",
                                lineNumber, fileName));
        }
        add = piece.substr(static_cast<size_t>(offset));
      }
      if (continues) {
        if (Status err = checkJsonError(out, add, fileName, lineNumber)) return Fail(*err);
      } else {
        offset = -1;  // the last line of a continuation is taken unchecked
      }
      if (Status err = addBytes(run, add.size(), lineNumber, fileName)) return Fail(*err);
      out += add;
      continue;
    }

    if (Status err = checkJsonError(out, trimmed, fileName, lineNumber)) return Fail(*err);
    if (Status err = addBytes(run, trimmed.size(), lineNumber, fileName)) return Fail(*err);
    out += trimmed;
  }
  return out;
}

}  // namespace

Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName,
                                   const PreprocessLimits& limits) {
  // The temporary FileReader made for this call lives until the call has returned, which is as
  // long as Run refers to it.
  return PreprocessJson(text, fileName, sys::ReadWholeFile, limits);
}

Result<std::string> PreprocessJson(std::string_view text, const std::string& fileName,
                                   const FileReader& readFile, const PreprocessLimits& limits) {
  Run run{readFile, limits, {chainKey(fileName)}};
  return preprocess(text, fileName, run);
}

Status checkJsonError(std::string_view previousText, std::string_view line,
                      const std::string& fileName, int lineNumber) {
  line = TrimSpace(line);
  if (line.empty()) return std::nullopt;
  std::string_view prev = TrimSpace(previousText);
  char last = prev.empty() ? '\0' : prev.back();
  bool endsBool = false;
  if (prev.size() >= 5) {
    std::string tail = ToLowerAscii(prev.substr(prev.size() - 5));
    // The tail is five bytes, so "true" is compared without its first: ":true" passes.
    endsBool = tail == "false" || tail.substr(1) == "true";
  }
  auto lastIn = [&](std::string_view set) { return !prev.empty() && set.find(last) != std::string_view::npos; };

  std::string_view what;
  switch (line.front()) {
    case '}':
    case ']':
      // An opening bracket may come before, for empty containers; a comma may not, so "[1,"
      // followed by "]" is refused.
      if (!(prev.empty() || lastIn("0123456789\"[]{}") || endsBool)) what = "Invalid right delimiter (}])";
      break;
    case '{':
    case '[':
      if (!(prev.empty() || lastIn(",:["))) what = "Invalid left delimiter ({[)";
      break;
    case '"':
      if (!(prev.empty() || lastIn(",:[{"))) what = "Invalid quotatine mark (\")";
      break;
    case ',':
      if (!(prev.empty() || lastIn("0123456789\"]}") || endsBool)) what = "Invalid comma (,)";
      break;
    case ':':
      // Unlike the other cases this one refuses empty previous text, because a colon needs a key
      // before it.
      if (!lastIn("\"")) what = "Invalid colon (:)";
      break;
    default:
      break;
  }
  if (what.empty()) return std::nullopt;
  return Error{lineError(what, lineNumber, fileName)};
}

}  // namespace ferrowire::config
