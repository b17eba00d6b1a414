/*
 * Passes the configuration to a new process through a temporary file named on its command line.
 * After a successful start the file is left in place for the copy to read; each failing step
 * deletes it first.
 */
#include "cli/handoff.h"

#include "console/messages.h"
#include "sys/spawn.h"
#include "sys/tempfile.h"

namespace ferrowire::cli {
namespace {

using console::CheckError;
using console::kExitSystem;
using console::kWarning;

// Passes false so that a failed delete is only a warning and the caller still reports its own
// error.
void removeTemp(const std::string& path) {
  if (path.empty()) return;
  CheckError(sys::DeleteTempFiles(path), false, kWarning, "Failed to delete temporary configuration file %s.", {path});
}

}  // namespace

std::vector<std::string> DaemonArguments(const std::string& tempPath, bool showPid) {
  std::vector<std::string> args = {"--daemon", "--config", tempPath};
  if (console::Mono()) args.emplace_back("--mono");
  if (showPid) args.emplace_back("--show-pid");
  return args;
}

void HandOff(const std::string& json, bool showPid) {
  auto created = sys::CreateTempByData(json, 0600, "ferrowire-");
  if (created.error) {
    // An error can come with a path, and cleanup must precede CheckError, which ends the process
    // here.
    removeTemp(created.path);
    CheckError(created.error, true, kExitSystem, "Failed to create temporary file.");
  }

  auto self = sys::SelfExecutable();
  if (!self) {
    removeTemp(created.path);
    CheckError(self.error(), true, kExitSystem, "Failed to fetch ferrowire exectable path.");
  }

  std::vector<std::string> argv = {*self};
  for (auto& a : DaemonArguments(created.path, showPid)) argv.push_back(std::move(a));
  if (auto err = sys::StartDetached(*self, argv)) {
    removeTemp(created.path);
    CheckError(err, true, kExitSystem, "Failed to start daemon process.");
  }
}

}  // namespace ferrowire::cli
