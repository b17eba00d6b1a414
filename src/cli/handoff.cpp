#include "cli/handoff.h"

#include "console/messages.h"
#include "sys/spawn.h"
#include "sys/tempfile.h"

namespace ferrowire::cli {
namespace {

using console::CheckError;
using console::kExitSystem;
using console::kWarning;

void removeTemp(const std::string& path, bool mono) {
  if (path.empty()) return;
  CheckError(sys::DeleteTempFiles(path), false, kWarning, mono,
             "Failed to delete temporary configuration file %s.", {path});
}

}  // namespace

std::vector<std::string> DaemonArguments(const std::string& tempPath, bool mono, bool showPid) {
  std::vector<std::string> args = {"--daemon", "--config", tempPath};
  if (mono) args.emplace_back("--mono");
  if (showPid) args.emplace_back("--show-pid");
  return args;
}

void HandOff(const std::string& json, bool mono, bool showPid) {
  auto created = sys::CreateTempByData(json, 0600, "ferrowire-");
  if (created.error) {
    removeTemp(created.path, mono);
    CheckError(created.error, true, kExitSystem, mono, "Failed to create temporary file.");
  }

  auto self = sys::SelfExecutable();
  if (!self) {
    removeTemp(created.path, mono);
    CheckError(self.error(), true, kExitSystem, mono, "Failed to fetch ferrowire exectable path.");
  }

  std::vector<std::string> argv = {*self};
  for (auto& a : DaemonArguments(created.path, mono, showPid)) argv.push_back(std::move(a));
  if (auto err = sys::StartDetached(*self, argv)) {
    removeTemp(created.path, mono);
    CheckError(err, true, kExitSystem, mono, "Failed to start daemon process.");
  }
}

}  // namespace ferrowire::cli
