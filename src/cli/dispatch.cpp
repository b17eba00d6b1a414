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
#include "sys/seclusion.h"
#include "sys/tempfile.h"
#include "tunnel/supervisor.h"

namespace ferrowire::cli {
namespace {

using console::CheckError;
using console::OutputError;

// Takes on the configured account once the listeners are bound. The
// background copy, which holds keys and pass phrases, stays non-dumpable:
// the change of user id would make it dumpable again where the system
// allows it (fs.suid_dumpable).
console::FatalStatus switchAccount(const sys::AccountSwitch& to, const std::string& user, bool secluded) {
  Status err;
  if (size_t threads = sys::ThreadCount(); threads > 1) {
    err = Error{"the process runs " + std::to_string(threads) + " threads"};
  } else {
    err = sys::SwitchAccount(to);
  }
  if (!err && secluded) err = sys::MakeUndumpable();
  if (!err) return std::nullopt;
  return console::Fatal{console::kExitSystem, "Failed to run as user %s.", {user}, err};
}

// The account switch the tunnels need: the configured account when this
// process runs as root and that account is another. `user` must be set.
Result<std::optional<sys::AccountSwitch>, console::Fatal> planAccount(const config::Config& cfg) {
  auto info = [&](const Error& err) {
    return Fail(console::Fatal{console::kExitSystem, "Failed to get user %s information.", {cfg.User}, err});
  };
  auto ids = sys::GetUserIds(cfg.User, cfg.Group);
  if (!ids) return info(ids.error());
  if (!sys::NeedsAccountSwitch(ids->uid)) return std::nullopt;
  auto plan = sys::PlanAccountSwitch(cfg.User, ids->uid, ids->gid);
  if (!plan) return info(plan.error());
  return std::optional<sys::AccountSwitch>(std::move(*plan));
}

// Runs the tunnels in this process, as the configured account from the
// moment every listener is bound when there is one to take on.
[[noreturn]] void runTunnels(const Options& o, const std::optional<sys::AccountSwitch>& account,
                             const std::string& user) {
  if (!account) console::Exit(tunnel::runDaemon(o.showPid));
  console::Exit(tunnel::runDaemon(o.showPid, [&] { return switchAccount(*account, user, o.daemon); }));
}

// The background copy keeps what it is handed to itself before it reads
// any of it: no core file, no other process of its account looking into
// its memory, no terminal to read from (there is no pass phrase to ask
// for: they came in the hand-off file).
console::FatalStatus secludeDaemon() {
  Status err = sys::MakeUndumpable();
  if (!err) err = sys::ReleaseStandardInput();
  if (!err) err = sys::LeaveControllingTerminal();
  if (!err) return std::nullopt;
  return console::Fatal{console::kExitSystem, "Failed to secure the daemon process.", {}, err};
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
  // Before anything prints; the background copy gets --mono on its command
  // line when this process had it.
  console::SetMono(o.mono);
  if (ModesConflict(o)) {
    OutputError(true, console::kExitUsage,
                "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
  }

  if (!o.daemon) showVersion();
  console::WriteOut("\n");
  if (o.version) finish();
  if (o.help) {
    showUsage();
    finish();
  }

  if (o.daemon) {
    if (auto fatal = secludeDaemon()) console::EndWith(*fatal);
  }
  // Every connection holds descriptors: allow as many as the system lets us.
  sys::RaiseOpenFileLimit();

  console::FatalStatus fatal = o.daemon && !o.configFile.empty() && sys::InTempDir(o.configFile)
                                   ? config::readHandOff(o.configFile)
                                   : config::readConfig(o.configFile);
  if (fatal) console::EndWith(*fatal);

  if (o.showCfg) {
    if (auto shown = config::showConfig(o.showPassphrase)) console::EndWith(*shown);
    finish();
  }

  config::Config& cfg = config::globalConfig;
  if (o.daemon) {
    if (o.configFile.empty()) {
      OutputError(true, console::kExitUsage, "The %s option is required.", {"--config"});
    }
    // Started under the account of the process that handed off, the copy
    // takes on the configured one itself, like --foreground does.
    std::optional<sys::AccountSwitch> account;
    if (!cfg.User.empty()) {
      auto plan = planAccount(cfg);
      if (!plan) console::EndWith(plan.error());
      account = std::move(*plan);
    }
    runTunnels(o, account, cfg.User);
  }

  if (auto loaded = config::loadFiles()) console::EndWith(*loaded);
  config::NoteWorkDir(cfg);

  if (cfg.User.empty()) {
    auto name = sys::CurrentUserName();
    CheckError(ErrorOf(name), true, console::kExitSystem, "Failed to get current user.");
    cfg.User = *name;
  }
  auto account = planAccount(cfg);
  if (!account) console::EndWith(account.error());

  // A configuration without "tunnels" runs with no tunnels; write it as an
  // empty list so that the background copy reads back what was accepted
  // here (a null last member fails the delimiter check of the reader).
  if (!cfg.Tunnels) cfg.Tunnels.emplace();
  std::string json = config::EncodeJson(cfg, 1);
  if (o.foreground) runTunnels(o, *account, cfg.User);

  HandOff(json, o.showPid);
  finish();
}

}  // namespace ferrowire::cli
