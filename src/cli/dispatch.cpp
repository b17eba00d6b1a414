#include "cli/dispatch.h"

#include <optional>
#include <string>
#include <vector>

#include "cli/handoff.h"
#include "cli/options.h"
#include "cli/usage.h"
#include "config/display.h"
#include "config/load_files.h"
#include "config/model.h"
#include "config/read.h"
#include "console/messages.h"
#include "sys/accounts.h"
#include "sys/files.h"
#include "sys/paths.h"
#include "sys/privileges.h"
#include "sys/tempfile.h"
#include "tunnel/supervisor.h"

namespace ferrowire::cli {
namespace {

using console::CheckError;
using console::OutputError;

// Takes on the configured account once the listeners are bound.
void switchAccount(const sys::AccountSwitch& to, const std::string& user, bool mono) {
  Status err;
  if (size_t threads = sys::ThreadCount(); threads > 1) {
    err = Error{"the process runs " + std::to_string(threads) + " threads"};
  } else {
    err = sys::SwitchAccount(to);
  }
  CheckError(err, true, console::kExitSystem, mono, "Failed to run as user %s.", {user});
}

[[noreturn]] void finish() {
  console::WriteOut("\n");
  console::Exit(console::kExitOk);
}

}  // namespace

int Main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "";
  sys::SetProgramPath(program);
  RegisterRevisions();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome parsed = ParseOptions(args, program);
  if (parsed.exit) {
    console::WriteErrAt(parsed.exitCode == 0 ? console::Level::Info : console::Level::Fatal,
                        parsed.errorText);
    return parsed.exitCode;
  }
  const Options& o = parsed.options;
  if (ModesConflict(o)) {
    OutputError(true, console::kExitUsage, o.mono,
                "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
  }

  if (!o.daemon) showVersion(o.mono);
  console::WriteOut("\n");
  if (o.version) finish();
  if (o.help) {
    showUsage();
    finish();
  }

  // Every connection holds descriptors: allow as many as the system lets us.
  sys::RaiseOpenFileLimit();

  console::FatalStatus fatal = o.daemon && !o.configFile.empty() && sys::InTempDir(o.configFile)
                                   ? config::readHandOff(o.configFile, o.mono)
                                   : config::readConfig(o.configFile, o.mono);
  if (fatal) console::EndWith(*fatal, o.mono);

  if (o.showCfg) {
    if (auto shown = config::showConfig(o.mono, o.showPassphrase)) console::EndWith(*shown, o.mono);
    finish();
  }

  if (o.daemon) {
    if (o.configFile.empty()) {
      OutputError(true, console::kExitUsage, o.mono, "The %s option is required.", {"--config"});
    }
    tunnel::runDaemon(o.mono, o.showPid);
  }

  if (auto loaded = config::loadFiles(o.mono)) console::EndWith(*loaded, o.mono);
  config::NoteWorkDir(config::globalConfig);

  config::Config& cfg = config::globalConfig;
  if (cfg.User.empty()) {
    auto name = sys::CurrentUserName();
    CheckError(ErrorOf(name), true, console::kExitSystem, o.mono, "Failed to get current user.");
    cfg.User = *name;
  }
  auto ids = sys::GetUserIds(cfg.User, cfg.Group);
  CheckError(ErrorOf(ids), true, console::kExitSystem, o.mono, "Failed to get user %s information.", {cfg.User});
  // Root runs the tunnels as the configured account.
  std::optional<sys::AccountSwitch> account;
  if (sys::NeedsAccountSwitch(ids->uid)) {
    auto plan = sys::PlanAccountSwitch(cfg.User, ids->uid, ids->gid);
    CheckError(ErrorOf(plan), true, console::kExitSystem, o.mono, "Failed to get user %s information.",
               {cfg.User});
    account = std::move(*plan);
  }

  // A configuration without "tunnels" runs with no tunnels; write it as an
  // empty list so that the background copy reads back what was accepted
  // here (a null last member fails the delimiter check of the reader).
  if (!cfg.Tunnels) cfg.Tunnels.emplace();
  std::string json = config::EncodeJson(cfg, 1);
  if (o.foreground) {
    if (!account) tunnel::runDaemon(o.mono, o.showPid);
    tunnel::runDaemon(o.mono, o.showPid, [&] { switchAccount(*account, cfg.User, o.mono); });
  }

  HandOff(json, ids->uid, ids->gid, o.mono, o.showPid, account ? &*account : nullptr);
  finish();
}

}  // namespace ferrowire::cli
