// Status messages on standard error and the program's exit codes.
//
// Level by arguments: code 0 is success ("SUCCESS: "), a non-zero code with
// abort clear a warning ("WARNING: "), with abort set fatal ("ABORTED: ").
// Each message is written whole with one write(2). A fatal message then
// writes "\n" to standard output and ends the process with `code` at once.
// When standard error is the systemd journal, every line starts with the
// journal's priority prefix of its level ("<3>" fatal ... "<6>" info).
// Output is coloured with ANSI escape sequences unless the process-wide
// mode is plain (SetMono).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "console/format.h"

namespace ferrowire::console {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;       // contradictory or missing options
inline constexpr int kExitConfig = 2;      // unusable configuration, bad command line
inline constexpr int kExitUnreadable = 3;  // configuration file cannot be read
inline constexpr int kExitSystem = 4;      // system failure at start or run time
inline constexpr int kWarning = -1;        // the code call sites pass for warnings

// Message levels; the value is the level's syslog priority, which the
// journal takes from a "<n>" prefix.
enum class Level { Fatal = 3, Warning = 4, Success = 5, Info = 6 };

// The level OutputError and CheckError give a message.
Level LevelOf(bool abort, int code);

// The process-wide output mode: plain text without escape sequences when
// set, colour otherwise (the default). The top sets it once at start,
// before any thread runs; everything that prints reads it.
void SetMono(bool on);
bool Mono();

// Whether standard error is the stream JOURNAL_STREAM ("<device>:<inode>")
// names; looked at once, on the first call.
bool StderrIsJournal();

// `text` with "<n>" (n: the level's priority) at the start of every line
// when `journal` is set; unchanged otherwise.
std::string WithPriority(Level level, std::string_view text, bool journal);

// Writes complete lines of `level` to standard error with one write, each
// line prefixed with the priority when standard error is the journal. The
// way for lines that are not OutputError/CheckError messages (Info: the
// per-connection lines).
void WriteErrAt(Level level, std::string_view text);

// The exact bytes of one message (without writing it). `continuation` is
// appended after the formatted template (used by CheckError).
std::string RenderMessage(bool abort, int code, std::string_view tmpl, std::span<const FmtArg> args,
                          std::string_view continuation = {});

// The "Error: " continuation line for error text `text`.
std::string ErrorContinuation(std::string_view text);

// Prints one message; does not return when `abort` is set.
void OutputError(bool abort, int code, std::string_view tmpl, std::initializer_list<FmtArg> args = {});

// Connection lines: one per finished connection of a tunnel when
// "log-connections" is set, with their own level ("CONNECTION: ", blue).
// They never end the process.
std::string RenderConnectionLine(std::string_view tmpl, std::span<const FmtArg> args);
void OutputConnectionLine(std::string_view tmpl, std::span<const FmtArg> args);

// Prints nothing and returns false when `err` is absent. Otherwise prints the
// message with the error's text on a continuation line and returns true
// (only when `abort` is clear: a fatal report ends the process).
bool CheckError(const Status& err, bool abort, int code, std::string_view tmpl,
                std::initializer_list<FmtArg> args = {});
inline bool CheckError(const Error& err, bool abort, int code, std::string_view tmpl,
                       std::initializer_list<FmtArg> args = {}) {
  return CheckError(Status(err), abort, code, tmpl, args);
}

// A fatal report that work below the top hands up instead of ending the
// process itself: the message template and its arguments, the exit code,
// and, when set, the error shown on the "Error: " continuation line (as
// CheckError shows it). Only the top prints it, with EndWith.
struct Fatal {
  int code = kExitSystem;
  std::string tmpl;
  std::vector<FmtArg> args;
  Status cause;
};

// No fatal report, or the one to end the process with.
using FatalStatus = std::optional<Fatal>;

// What went wrong in work that can fail in two ways: an Error its caller
// reports as it sees fit (and the program goes on), or a Fatal for the top.
using Failure = std::variant<Error, Fatal>;

// The error of `f`: the Error itself, or a Fatal's cause (its formatted
// message when it has none).
Error AsError(const Failure& f);

// The exact bytes EndWith writes to standard error for `f` (the message
// OutputError/CheckError with abort set would have written).
std::string RenderFatal(const Fatal& f);

// Prints `f` as a fatal message, writes "\n" to standard output and ends
// the process with f.code. For the top only (cli, the supervisor).
[[noreturn]] void EndWith(const Fatal& f);

// Writes bytes to standard output / standard error unbuffered, retrying
// short writes; errors are ignored. Once the log thread runs (see
// console/log_queue.h) standard error is queued instead, and standard
// output first waits, for a second at most, for what was queued before.
void WriteOut(std::string_view s);
void WriteErr(std::string_view s);

// Ends the process at once with `code` (no destructors, no flush needed
// because all output is unbuffered; queued log lines get a second at most). In an AddressSanitizer build the leak
// check runs first and ends the process with its own code on a leak.
[[noreturn]] void Exit(int code);

}  // namespace ferrowire::console
