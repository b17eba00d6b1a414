#include "sys/terminal.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "base/write_all.h"

namespace ferrowire::sys {
namespace {

volatile sig_atomic_t caughtSignal = 0;

void onSignal(int sig) { caughtSignal = sig; }

// Signals that end the prompt. Ctrl-C becomes the "Interrupted" error; the
// others are passed on to their previous handlers once the terminal is back.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

struct SavedSignals {
  struct sigaction old[std::size(kPromptSignals)];
};

void catchSignals(SavedSignals& saved) {
  caughtSignal = 0;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked read must return EINTR
  for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &sa, &saved.old[i]);
}

void restoreSignals(const SavedSignals& saved) {
  for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &saved.old[i], nullptr);
}

enum class LineEnd { kNewline, kEof, kSignal, kError };

// Reads standard input one byte at a time up to and including the first line
// feed, so that nothing after the line is taken from a shared pipe.
LineEnd readLine(std::string& line, int& err, bool stopOnSignal) {
  for (;;) {
    if (stopOnSignal && caughtSignal != 0) return LineEnd::kSignal;
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      if (c == '\n') return LineEnd::kNewline;
      line += c;
      continue;
    }
    if (n == 0) return LineEnd::kEof;
    if (errno == EINTR) continue;
    err = errno;
    return LineEnd::kError;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One word alone on its line.
Status scanWord(std::string_view line, bool sawNewline, std::string& word) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  size_t start = i;
  while (i < line.size() && !isBlank(line[i])) ++i;
  word.assign(line.substr(start, i - start));
  if (word.empty()) return Error{sawNewline ? "unexpected newline" : "EOF"};
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i < line.size()) return Error{"expected newline"};
  return std::nullopt;
}

Result<std::string> finish(std::string& buffer, std::string_view text, Status err) {
  std::string out(TrimSpace(text));
  explicit_bzero(buffer.data(), buffer.size());
  if (err) {
    explicit_bzero(out.data(), out.size());
    return Fail(*err);
  }
  return out;
}

Result<std::string> readFromTerminal(std::string_view prompt, int fd) {
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) {
    Error err = SystemError("", errno);
    WriteAll(fd, prompt);
    return Fail(err);
  }
  SavedSignals signals;
  catchSignals(signals);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSANOW: what was typed ahead of the prompt stays in the queue.
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  // The prompt follows the switch, so that nothing typed after it is echoed.
  WriteAll(fd, prompt);

  std::string line;
  line.reserve(256);
  int readErr = 0;
  LineEnd end = readLine(line, readErr, true);

  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  restoreSignals(signals);
  int sig = caughtSignal;
  caughtSignal = 0;

  std::string word;
  Status err;
  if (end == LineEnd::kSignal) {
    err = Error{std::string(kInterrupted)};
  } else if (end == LineEnd::kError) {
    err = SystemError("read", readErr);
  } else {
    err = scanWord(line, end == LineEnd::kNewline, word);
  }
  explicit_bzero(line.data(), line.size());
  if (sig != 0 && sig != SIGINT) {
    raise(sig);  // the previous handler decides; it may end the process
  }
  return finish(word, word, err);
}

Result<std::string> readFromPipe(std::string_view prompt, int fd) {
  WriteAll(fd, prompt);
  std::string line;
  line.reserve(4096);
  int readErr = 0;
  LineEnd end = readLine(line, readErr, false);
  Status err;
  if (end == LineEnd::kEof) err = Error{"EOF"};
  if (end == LineEnd::kError) err = SystemError("read", readErr);
  return finish(line, line, err);
}

}  // namespace

Result<std::string> GetPassword(std::string_view prompt, int fd) {
  struct stat st {};
  bool terminal = fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
  Result<std::string> answer = terminal ? readFromTerminal(prompt, fd) : readFromPipe(prompt, fd);
  WriteAll(fd, "\n");
  return answer;
}

}  // namespace ferrowire::sys
