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

enum class Tried { kFound, kMissing };

// Reads `dir`/ferrowire.json when it is there; any other failure is fatal.
Tried tryDirectory(const std::string& dir, bool mono) {
  std::string path = sys::JoinPath(dir, kDefaultName);
  Status err = globalConfig.ReadConfigFile(path);
  if (!err) {
    configPath = path;
    return Tried::kFound;
  }
  if (IsMissingFile(*err)) return Tried::kMissing;
  console::CheckError(err, true, console::kExitUnreadable, mono,
                      "Failed to read configuration file: %s.", {path});
  return Tried::kMissing;  // not reached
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
  auto json = PreprocessJson(text, path);
  if (!json) return json.error();
  return DecodeJson(*json, into, source);
}

void readConfig(const std::string& configFile, bool mono) {
  if (!configFile.empty()) {
    configPath = configFile;
    auto abs = sys::AbsPath(configFile);
    if (!abs) {
      console::CheckError(abs.error(), true, console::kExitUsage, mono,
                          "Cannot get the absolute path to configuration file: %s.", {configFile});
    }
    Status err = globalConfig.ReadConfigFile(*abs);
    console::CheckError(err, true, console::kExitUnreadable, mono,
                        "Failed to read configuration file: %s.", {*abs});
    return;
  }

  auto home = sys::HomeDir();
  if (!home) {
    console::CheckError(home.error(), false, console::kWarning, mono, "Failed to fetch home path.");
  } else if (tryDirectory(*home, mono) == Tried::kFound) {
    return;
  }

  auto exec = sys::ExecDir();
  if (!exec) {
    console::CheckError(exec.error(), false, console::kWarning, mono,
                        "Failed to fetch executable path.");
  } else if (tryDirectory(*exec, mono) == Tried::kFound) {
    return;
  }

  console::OutputError(true, console::kExitConfig, mono, "Cannot find configuration file.");
}

void readHandOff(const std::string& configFile, bool mono) {
  configPath = configFile;
  auto abs = sys::AbsPath(configFile);
  auto fd = sys::OpenHandOffFile(configFile);
  // The file holds keys and pass phrases: once open it leaves the
  // directory, whatever its content turns out to be.
  if (fd) {
    console::CheckError(sys::DeleteTempFiles(configFile), false, console::kWarning, mono,
                        "Failed to delete temporary configuration file %s.", {configFile});
  }
  if (!abs) {
    if (fd) ::close(*fd);
    console::CheckError(abs.error(), true, console::kExitUsage, mono,
                        "Cannot get the absolute path to configuration file: %s.", {configFile});
  }
  if (!fd) {
    console::CheckError(fd.error(), true, console::kExitUnreadable, mono,
                        "Failed to read configuration file: %s.", {*abs});
  }
  // Written by the foreground process, with the text of every file it
  // loaded: the bound for files the configuration names does not apply.
  auto text = sys::ReadOpenFile(*fd, *abs, std::numeric_limits<size_t>::max());
  ::close(*fd);
  Status err = text ? decodeConfigText(*text, *abs, globalConfig, JsonSource::kHandOff) : Status(text.error());
  console::CheckError(err, true, console::kExitUnreadable, mono, "Failed to read configuration file: %s.",
                      {*abs});
}

}  // namespace ferrowire::config
