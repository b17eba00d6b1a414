/*
 * Loads the start-up configuration into globalConfig and notes its name in configPath. Either
 * readConfig takes a named file or searches two directories, or readHandOff takes over a file left
 * by the foreground process. Both routes end in decodeConfigText, which preprocesses the text and
 * then decodes the JSON. Failures come back as a console::Fatal with an exit code, for the caller
 * to act on.
 */
#include "config/read.h"

#include <unistd.h>

#include <limits>

#include "config/model.h"
#include "config/preprocess.h"
#include "console/messages.h"
#include "sys/files.h"
#include "sys/paths.h"
#include "sys/tempfile.h"

namespace ferrowire::config {
namespace {

constexpr std::string_view kDefaultName = "ferrowire.json";

// The two outcomes that let the search decide by itself; other failures travel as the error side
// of the Result.
enum class Tried { kFound, kMissing };

constexpr std::string_view kUnreadable = "Failed to read configuration file: %s.";
constexpr std::string_view kNoAbsolute = "Cannot get the absolute path to configuration file: %s.";

// The path goes along as an argument instead of being pasted into the template, so a percent sign
// in a file name is not taken for a verb.
console::Fatal fatal(int code, std::string_view tmpl, const std::string& path, Error cause) {
  return console::Fatal{code, std::string(tmpl), {path}, std::move(cause)};
}

// Reads `dir`/ferrowire.json when it is there; any other failure is fatal.
Result<Tried, console::Fatal> tryDirectory(const std::string& dir) {
  std::string path = sys::JoinPath(dir, kDefaultName);
  Status err = globalConfig.ReadConfigFile(path);
  if (!err) {
    // Set only after success, so a directory without the file leaves configPath alone.
    configPath = path;
    return Tried::kFound;
  }
  if (IsMissingFile(*err)) return Tried::kMissing;
  return Fail(fatal(console::kExitUnreadable, kUnreadable, path, *err));
}

}  // namespace

bool IsMissingFile(const Error& err) {
  return err.code == std::errc::no_such_file_or_directory || err.code == std::errc::not_a_directory;
}

Status Config::ReadConfigFile(const std::string& path) {
  auto text = sys::ReadWholeFile(path);
  if (!text) return text.error();
  return decodeConfigText(*text, path, *this);
}

Status decodeConfigText(std::string_view text, const std::string& path, Config& into, JsonSource source) {
  auto json = PreprocessJson(text, path, source == JsonSource::kHandOff ? kUnboundedPreprocess : PreprocessLimits{});
  if (!json) return json.error();
  return DecodeJson(*json, into, source);
}

console::FatalStatus readConfig(const std::string& configFile) {
  if (!configFile.empty()) {
    // configPath keeps the text as given, even if loading fails, while reading uses the absolute
    // path.
    configPath = configFile;
    auto abs = sys::AbsPath(configFile);
    if (!abs) return fatal(console::kExitUsage, kNoAbsolute, configFile, abs.error());
    if (Status err = globalConfig.ReadConfigFile(*abs)) {
      return fatal(console::kExitUnreadable, kUnreadable, *abs, *err);
    }
    return std::nullopt;
  }

  // An unknown directory is only a warning and the search goes on. A failure other than a missing
  // file ends it, so the second directory is not tried in its place.
  auto home = sys::HomeDir();
  if (!home) {
    console::CheckError(home.error(), false, console::kWarning, "Failed to fetch home path.");
  } else if (auto tried = tryDirectory(*home); !tried) {
    return tried.error();
  } else if (*tried == Tried::kFound) {
    return std::nullopt;
  }

  auto exec = sys::ExecDir();
  if (!exec) {
    console::CheckError(exec.error(), false, console::kWarning, "Failed to fetch executable path.");
  } else if (auto tried = tryDirectory(*exec); !tried) {
    return tried.error();
  } else if (*tried == Tried::kFound) {
    return std::nullopt;
  }

  return console::Fatal{console::kExitConfig, "Cannot find configuration file.", {}, std::nullopt};
}

console::FatalStatus readHandOff(const std::string& configFile) {
  configPath = configFile;
  // The result is checked only after the file has been opened and removed, so a failure here does
  // not leave the secrets on disk.
  auto abs = sys::AbsPath(configFile);
  auto fd = sys::OpenHandOffFile(configFile);
  // The file holds keys and pass phrases: once open it leaves the
  // directory, whatever its content turns out to be.
  if (fd) {
    // A removed file stays readable through its open descriptor, which is why opening must come
    // first.
    console::CheckError(sys::DeleteTempFiles(configFile), false, console::kWarning,
                        "Failed to delete temporary configuration file %s.", {configFile});
  }
  if (!abs) {
    // The descriptor is closed by hand, so each return after a successful open needs its own
    // close.
    if (fd) ::close(*fd);
    return fatal(console::kExitUsage, kNoAbsolute, configFile, abs.error());
  }
  if (!fd) return fatal(console::kExitUnreadable, kUnreadable, *abs, fd.error());
  // Written by the foreground process, with the text of every file it
  // loaded: the bound for files the configuration names does not apply.
  auto text = sys::ReadOpenFile(*fd, *abs, std::numeric_limits<size_t>::max());
  ::close(*fd);
  // A failed read and a failed decode end in the same report.
  Status err = text ? decodeConfigText(*text, *abs, globalConfig, JsonSource::kHandOff) : Status(text.error());
  if (err) return fatal(console::kExitUnreadable, kUnreadable, *abs, *err);
  return std::nullopt;
}

}  // namespace ferrowire::config
