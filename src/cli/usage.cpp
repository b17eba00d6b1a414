/*
 * Builds the version banner and the usage screen as strings, with thin wrappers that print them.
 * The build number is the highest revision handed to GetBuild so far, so RegisterRevisions has to
 * run before the banner is made; until then it reads 0. The usage text is assembled from coloured
 * labels and includes the program's directory when that is known.
 */
#include "cli/usage.h"

#include <charconv>

#include "base/strings.h"
#include "console/format.h"
#include "console/messages.h"
#include "sys/paths.h"

namespace ferrowire::cli {
namespace {

int build = 0;

// Revision of each module of the program.
constexpr const char* kRevisions[] = {
    "$Rev: 6137 $",  // main
    "$Rev: 5502 $",  // config
    "$Rev: 5502 $",  // common
    "$Rev: 5389 $",  // usage
    "$Rev: 5347 $",  // process attributes
    "$Rev: 5546 $",  // password
};

std::string label(std::string_view name) {
  return "\033[31m" + std::string(name) + "\033[0m";
}

}  // namespace

// For "$Rev: 6137 $" the part after the colon loses its final "$" and the blanks, leaving "6137".
// A keyword without a colon is ignored.
void GetBuild(std::string_view keyword) {
  size_t colon = keyword.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rest = keyword.substr(colon + 1);
  if (!rest.empty()) rest.remove_suffix(1);
  // from_chars does not skip leading blanks, so they must go first.
  rest = Trim(rest, " ");
  int n = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Text that is not wholly a number counts as 0 and so cannot change the build.
  if (ec != std::errc() || ptr != rest.data() + rest.size()) n = 0;
  // Keeping the maximum makes the order of calls irrelevant: 6137 stays when 5502 follows.
  if (n > build) build = n;
}

int buildNumber() { return build; }

void RegisterRevisions() {
  for (const char* k : kRevisions) GetBuild(k);
}

std::string VersionBanner() {
  if (console::Mono()) return console::Format("\nFerroWire (version %s, build %d)\n", {kVersion, build});
  return console::Format(
      "\n\033[38;5;13;1mFerroWire \033[0m(version \033[38;5;27m%s\033[0m, build \033[38;5;33m%d\033[0m)\n",
      {kVersion, build});
}

// Takes the lookup's Result rather than a path, so a failed lookup only changes the wording of one
// line and the screen is still complete.
std::string UsageScreen(const Result<std::string>& execDir) {
  const std::string prog = "\033[0;34;1mferrowire\033[0m";
  const std::string cfg = "\033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>";
  const std::string mono = label("--mono"), fg = label("--foreground"), pid = label("--show-pid"),
                    daemon = label("--daemon"), showcfg = label("--showcfg"), pass = label("--passphrase"),
                    help = label("--help"), version = label("--version");

  // The directory is inserted as plain text, never used as a format.
  std::string dirLine;
  if (execDir) {
    dirLine = "      - \033[38;5;27m" + *execDir + "/ferrowire.json\033[0m\n        (directory where the command is located)\n";
  } else {
    dirLine = "      - \033[38;5;27mferrowire.json\033[0m in the directory where the command is located\n";
  }
  const std::string defaults = "     Specify a configuration file. By default, it uses the following files in order:\n" +
                               dirLine + "      - \033[38;5;27m~/ferrowire.json\033[0m\n" + "\n";
  auto f = [](std::string_view tmpl, std::initializer_list<console::FmtArg> args) { return console::Format(tmpl, args); };

  std::string s;
  s += "\033[1mUsage:\033[0m\n\n";
  // The bold set at the start covers just the section number, since `prog` opens with a reset of
  // its own.
  s += f("\033[1m1. %s %s [%s] [%s] [%s] [%s]\n\n", {prog, cfg, mono, fg, pid, daemon});
  s += "   Run as daemon service.\n\n";
  s += f("   %s\n", {cfg});
  // Appended directly and not through f, where a '%' in the directory name would be read as a
  // conversion.
  s += defaults;
  s += f("   %s\n", {fg});
  s += "     Running in the foreground, don't create fork process.\n\n";
  s += f("   %s\n", {pid});
  s += "     Display process ID.\n\n";
  s += f("   %s\n", {mono});
  s += "     Disable to colorize the output.\n\n";
  s += f("   %s\n", {daemon});
  s += "     Create fork process with configured user and group (internal used).\n\n";
  s += f("\033[1m2. %s %s [%s] [%s] [%s]\n\n", {prog, showcfg, cfg, pass, mono});
  s += "   Display current configuration.\n\n";
  s += f("   %s\n", {showcfg});
  s += "     Show current configuration.\n\n";
  s += f("   %s\n", {cfg});
  s += defaults;
  s += f("   %s\n", {pass});
  s += "     Whether to display pass phrase when displaying configuration.\n\n";
  s += f("   %s\n", {mono});
  s += "     Disable to colorize the output.\n\n";
  s += f("\033[1m3. %s %s\n\n", {prog, help});
  s += "   Display usage.\n\n";
  s += f("   %s\n", {help});
  s += "     Display the usage.\n\n";
  s += f("\033[1m4. %s %s [%s]\n\n", {prog, version, mono});
  s += "   Display version information.\n\n";
  s += f("   %s\n", {version});
  s += "      Display version information.\n\n";
  s += f("   %s\n", {mono});
  s += "     Disable to colorize the output.\n\n";
  return s;
}

void showVersion() { console::WriteOut(VersionBanner()); }

// The directory is looked up on each call, and an error goes into UsageScreen instead of being
// reported.
void showUsage() { console::WriteOut(UsageScreen(sys::ExecDir())); }

}  // namespace ferrowire::cli
