#include "console/format.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "console/messages.h"
#include "console/scoped_mono.h"

namespace ferrowire::console {
namespace {

TEST(Format, EachVerbWithEachArgumentKind) {
  struct Case {
    const char* tmpl;
    std::vector<FmtArg> args;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"plain", {}, "plain"},
      {"<%s:%d -> %s:%d>", {"0.0.0.0", 8443, "127.0.0.1", 80}, "<0.0.0.0:8443 -> 127.0.0.1:80>"},
      {"%d", {-5}, "-5"},
      {"%v and %v", {"x", 7}, "x and 7"},
      {"%+v", {"rec"}, "rec"},
      {"%q", {"a\"b\\c\n\t\x01"}, "\"a\\\"b\\\\c\\n\\t\\x01\""},
      {"%q", {"h\xc3\xa9"}, "\"h\xc3\xa9\""},
      {"%c[%sm", {27, "35"}, "\x1b[35m"},
      {"100%%", {}, "100%"},
      {"%5d|%-4s|%05d", {42, "ab", -7}, "   42|ab  |-0007"},
      {"%s", {}, "%!s(MISSING)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"a", {"b"}, "a%!(EXTRA string=b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.tmpl, std::span<const FmtArg>(c.args)), c.want) << c.tmpl;
  }
}

TEST(Format, ArgumentsAreNeverFormats) {
  EXPECT_EQ(Format("%s-%d", {"%d%s", 1}), "%d%s-1");
}

TEST(Messages, EachLevelPlainAndColouredByteForByte) {
  std::vector<FmtArg> none;
  std::vector<FmtArg> path = {"P"};
  {
    ScopedMono colour(false);
    EXPECT_EQ(RenderMessage(false, 0, "Start successfully.", none),
              "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mStart successfully.\033[0m\n");
    EXPECT_EQ(RenderMessage(false, -1, "Falied to load CA certificate file: %s.", path),
              "\033[38;5;166;1mWARNING: \033[0;38;5;208mFalied to load CA certificate file: "
              "\033[38;5;32mP\033[38;5;208m.\033[0m\n");
    EXPECT_EQ(RenderMessage(true, 3, "Failed to read configuration file: %s.", path, ErrorContinuation("E")),
              "\033[38;5;124;1mABORTED: \033[0;38;5;9mFailed to read configuration file: \033[38;5;32mP\033[38;5;9m."
              "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196mE\033[38;5;196m.\033[0m\n");
  }
  {
    ScopedMono plain(true);
    EXPECT_EQ(RenderMessage(false, 0, "Start successfully.", none), "SUCCESS: Start successfully.\n");
    EXPECT_EQ(RenderMessage(true, 3, "Failed to read configuration file: %s.", path, ErrorContinuation("E")),
              "ABORTED: Failed to read configuration file: P.\n         Error: E.\n");
  }
}

TEST(Messages, ColourByDefaultPlainWhileSet) {
  // Colour until the top says otherwise.
  EXPECT_FALSE(Mono());
  std::vector<FmtArg> none;
  {
    ScopedMono plain(true);
    EXPECT_TRUE(Mono());
    EXPECT_EQ(RenderConnectionLine("x", none), "CONNECTION: x\n");
  }
  EXPECT_FALSE(Mono());
  EXPECT_EQ(RenderConnectionLine("x", none), "\033[38;5;25;1mCONNECTION: \033[0;38;5;31mx\033[0m\n");
}

TEST(Messages, LevelsAndPlaceholders) {
  std::vector<FmtArg> args = {"a", 2, "b"};
  {
    // Any non-zero code without abort is a warning; abort with code 0 is success.
    ScopedMono plain(true);
    EXPECT_EQ(RenderMessage(false, 7, "x", {}), "WARNING: x\n");
    EXPECT_EQ(RenderMessage(true, 0, "x", {}), "SUCCESS: x\n");
  }
  // The body colour comes back after every argument; %v has its own colour.
  EXPECT_EQ(RenderMessage(false, -1, "%s:%d %v!", args),
            "\033[38;5;166;1mWARNING: \033[0;38;5;208m\033[38;5;32ma\033[38;5;208m:"
            "\033[38;5;36m2\033[38;5;208m \033[38;5;2mb\033[38;5;208m!\033[0m\n");
  // A conversion with a width is formatted but not coloured.
  std::vector<FmtArg> one = {5};
  EXPECT_EQ(RenderMessage(false, -1, "%3d", one), "\033[38;5;166;1mWARNING: \033[0;38;5;208m  5\033[0m\n");
}

TEST(Messages, ErrorTextIsInsertedLiterally) {
  std::vector<FmtArg> args = {"P"};
  {
    ScopedMono plain(true);
    EXPECT_EQ(RenderMessage(false, -1, "read %s", args, ErrorContinuation("100%s %d")),
              "WARNING: read P\n         Error: 100%s %d.\n");
  }
  EXPECT_EQ(ErrorContinuation("%s"), "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m%s\033[38;5;196m.");
}

TEST(Messages, CheckErrorWithoutErrorPrintsNothing) { EXPECT_FALSE(CheckError(Status{}, true, 3, "never")); }

std::string readAll(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, n);
  close(fd);
  return all;
}

// Runs `body` in a child process; returns its exit code and what it wrote
// to standard error, "|", and what it wrote to standard output (a few
// bytes each: the pipes hold them until the child has ended).
std::pair<int, std::string> endedWith(const std::function<void()>& body) {
  int err[2], out[2];
  if (pipe(err) != 0 || pipe(out) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    dup2(out[1], STDOUT_FILENO);
    body();
    _exit(99);
  }
  close(err[1]);
  close(out[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string said = readAll(err[0]) + "|" + readAll(out[0]);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

TEST(Messages, FatalReportEndsTheProcessAsAnAbortingCheckErrorDid) {
  for (bool mono : {true, false}) {
    SCOPED_TRACE(mono);
    ScopedMono mode(mono);
    auto handed = endedWith([] {
      EndWith(Fatal{
          kExitUnreadable, "Failed to read configuration file: %s (%d).", {"/x y", 7}, Error{"open /x y: 100% gone"}});
    });
    auto direct = endedWith([] {
      CheckError(Error{"open /x y: 100% gone"}, true, kExitUnreadable, "Failed to read configuration file: %s (%d).",
                 {"/x y", 7});
    });
    EXPECT_EQ(handed.first, 3);
    EXPECT_EQ(handed, direct);

    handed = endedWith([] { EndWith(Fatal{kExitConfig, "Cannot find configuration file.", {}, {}}); });
    direct = endedWith([] { OutputError(true, kExitConfig, "Cannot find configuration file."); });
    EXPECT_EQ(handed.first, 2);
    EXPECT_EQ(handed, direct);
    if (mono) {
      EXPECT_EQ(handed.second, "ABORTED: Cannot find configuration file.\n|\n");
    }
  }
}

TEST(Messages, AsErrorGivesTheCauseOrTheMessage) {
  EXPECT_EQ(AsError(Failure{Error{"plain"}}).text, "plain");
  EXPECT_EQ(AsError(Failure{Fatal{2, "Tunnel %s is bad.", {"t"}, Error{"why"}}}).text, "why");
  EXPECT_EQ(AsError(Failure{Fatal{2, "Tunnel %s is bad.", {"t"}, {}}}).text, "Tunnel t is bad.");
}

}  // namespace
}  // namespace ferrowire::console
