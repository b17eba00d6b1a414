/*
 * Checks GetPassword with standard input as a pipe and as a terminal. The pipe runs swap
 * descriptor 0 within the test process; the terminal runs fork a child with a pty of its own,
 * which reports its result through a second pipe. Both collect the prompt from a separate pipe.
 */
#include "sys/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace ferrowire::sys {
namespace {

// Reads what is there within `ms` milliseconds, until `until` shows up or EOF.
std::string drain(int fd, int ms, const std::string& until = "") {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time limit starts anew for each read, so it bounds a silence, not the whole call.
    if (poll(&p, 1, ms) <= 0) return out;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) return out;
  }
}

struct PipeRun {
  Result<std::string> answer;
  std::string shown;     // written to the prompt's descriptor
  std::string leftOver;  // what GetPassword left in standard input
};

// GetPassword with standard input replaced by a pipe holding `input`.
PipeRun onPipe(const std::string& input, const std::string& prompt) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed, input that runs out reads as EOF instead of blocking. The input was
  // written before any reader ran, so it must fit in the pipe.
  close(in[1]);
  int savedStdin = dup(STDIN_FILENO);
  dup2(in[0], STDIN_FILENO);
  close(in[0]);
  PipeRun run{GetPassword(prompt, out[1]), "", ""};
  // Without this close, drain would never see EOF and would wait out its full second.
  close(out[1]);
  run.shown = drain(out[0], 1000);
  close(out[0]);
  // Reads descriptor 0 itself before it is restored, so bytes GetPassword took beyond its line
  // would be missing here.
  run.leftOver = drain(STDIN_FILENO, 100);
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  return run;
}

TEST(GetPasswordTest, FromPipe) {
  struct Case {
    const char* name;
    std::string input;
    std::string prompt;
    const char* text;   // null: an error is expected
    const char* error;
    std::string shown;
    std::string leftOver;
  };
  // Outer blanks and the carriage return go, inner blanks stay. A line feed follows the prompt
  // even on an error, and text that ends without one counts as EOF.
  const Case cases[] = {
      {"two words, rest untouched", "  two words \r\nnext line\n", "Enter k pass phrase: ", "two words", nullptr,
       "Enter k pass phrase: \n", "next line\n"},
      {"empty prompt", "pw\n", "", "pw", nullptr, "\n", ""},
      {"empty line", "\n", "P: ", "", nullptr, "P: \n", ""},
      {"no line feed", "last", "P: ", nullptr, "EOF", "P: \n", ""},
      {"empty input", "", "P: ", nullptr, "EOF", "P: \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeRun run = onPipe(c.input, c.prompt);
    if (c.text != nullptr) {
      ASSERT_TRUE(run.answer.has_value()) << run.answer.error().text;
      EXPECT_EQ(*run.answer, c.text);
    } else {
      ASSERT_FALSE(run.answer.has_value());
      EXPECT_EQ(run.answer.error().text, c.error);
    }
    EXPECT_EQ(run.shown, c.shown);
    EXPECT_EQ(run.leftOver, c.leftOver);
  }
}

struct TtyRun {
  std::string shown;   // the prompt descriptor's bytes
  std::string report;  // "ok:<text>" or "err:<text>", then "|echo" when echo is back on
  std::string echoed;  // what the terminal showed
};

// GetPassword in a child whose controlling terminal is a new pty; `typed` is
// sent once the prompt is out.
TtyRun onTerminal(const std::string& typed) {
  TtyRun run;
  // O_NOCTTY keeps the pty from becoming the test process's own controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  std::string slaveName = ptsname(master);
  int out[2], result[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(result), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal, so the open below can acquire one; Ctrl-C needs
    // that to raise its signal.
    setsid();
    int slave = open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
    dup2(slave, STDIN_FILENO);
    Result<std::string> answer = GetPassword("Pass: ", out[1]);
    termios t{};
    // Read after GetPassword has returned, to see whether echo was restored on errors as well.
    tcgetattr(STDIN_FILENO, &t);
    std::string report = answer ? "ok:" + *answer : "err:" + answer.error().text;
    if (t.c_lflag & ECHO) report += "|echo";
    (void)!write(result[1], report.data(), report.size());
    // _exit skips the exit handlers and buffered output inherited from the parent.
    _exit(0);
  }
  // The parent's copies must go, or the pipes would not reach EOF when the child exits.
  close(out[1]);
  close(result[1]);
  // Typing waits for the prompt; sent sooner, the text could be echoed before echo is switched
  // off.
  run.shown = drain(out[0], 5000, "Pass: ");
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  run.report = drain(result[0], 5000);
  run.shown += drain(out[0], 1000);
  run.echoed = drain(master, 200);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  close(result[0]);
  close(master);
  return run;
}

TEST(GetPasswordTest, FromTerminalWithoutEcho) {
  struct Case {
    std::string typed;
    const char* report;
  };
  // Unlike on a pipe, an inner blank ends the answer here: "two words" is an error, while blanks
  // around "s3cret" are dropped.
  const Case cases[] = {
      {"  s3cret \n", "ok:s3cret|echo"},
      {"two words\n", "err:expected newline|echo"},
      {"\n", "err:unexpected newline|echo"},
      {"\x04", "err:EOF|echo"},       // Ctrl-D
      {"\x03", "err:Interrupted|echo"},  // Ctrl-C
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    TtyRun run = onTerminal(c.typed);
    EXPECT_EQ(run.report, c.report);
    EXPECT_EQ(run.shown, "Pass: \n");
    EXPECT_EQ(run.echoed.find("s3cret"), std::string::npos);
    EXPECT_EQ(run.echoed.find("words"), std::string::npos);
  }
}

}  // namespace
}  // namespace ferrowire::sys
