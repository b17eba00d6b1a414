#include "console/messages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define FERROWIRE_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(FERROWIRE_LEAK_CHECK)
#define FERROWIRE_LEAK_CHECK 1
#endif
#ifdef FERROWIRE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include "base/write_all.h"
#include "console/log_queue.h"

namespace ferrowire::console {
namespace {

struct Style {
  const char* prefix;
  const char* prefixColour;
  const char* bodyColour;
};

Style styleOf(bool abort, int code) {
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (!abort) return {"WARNING: ", "38;5;166", "38;5;208"};
  return {"ABORTED: ", "38;5;124", "38;5;9"};
}

const Style kConnectionStyle{"CONNECTION: ", "38;5;25", "38;5;31"};

// Written before any worker thread starts and read by all of them; relaxed
// is enough, the thread start orders the write before the reads.
std::atomic<bool> monoMode{false};

// Wraps every exact "%s", "%d" and "%v" of the template in the argument
// colour, then restores the body colour. "%%" is skipped so that an escaped
// percent sign followed by s, d or v stays literal.
std::string colourTemplate(std::string_view tmpl, const std::string& body) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      char v = tmpl[i + 1];
      const char* colour = v == 's' ? "38;5;32" : v == 'd' ? "38;5;36" : v == 'v' ? "38;5;2" : nullptr;
      if (colour != nullptr) {
        out += "\033[";
        out += colour;
        out += "m%";
        out += v;
        out += "\033[" + body + "m";
        ++i;
        continue;
      }
      if (v == '%') {
        out += "%%";
        ++i;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

}  // namespace

void SetMono(bool on) { monoMode.store(on, std::memory_order_relaxed); }

bool Mono() { return monoMode.load(std::memory_order_relaxed); }

std::string ErrorContinuation(std::string_view text) {
  std::string out;
  if (Mono()) {
    out = "\n         Error: ";
    out += text;
    out += ".";
  } else {
    out = "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m";
    out += text;
    out += "\033[38;5;196m.";
  }
  return out;
}

namespace {

std::string render(const Style& level, std::string_view tmpl, std::span<const FmtArg> args,
                   std::string_view continuation) {
  if (Mono()) {
    std::string out = level.prefix;
    out += Format(tmpl, args);
    out += continuation;
    out += '\n';
    return out;
  }
  std::string text = Format(colourTemplate(tmpl, level.bodyColour), args);
  std::string out = "\033[";
  out += level.prefixColour;
  out += ";1m";
  out += level.prefix;
  out += "\033[0;";
  out += level.bodyColour;
  out += "m";
  out += text;
  out += continuation;
  out += "\033[0m\n";
  return out;
}

}  // namespace

std::string RenderMessage(bool abort, int code, std::string_view tmpl, std::span<const FmtArg> args,
                          std::string_view continuation) {
  return render(styleOf(abort, code), tmpl, args, continuation);
}

std::string RenderConnectionLine(std::string_view tmpl, std::span<const FmtArg> args) {
  return render(kConnectionStyle, tmpl, args, {});
}

void OutputConnectionLine(std::string_view tmpl, std::span<const FmtArg> args) {
  WriteErrAt(Level::Info, RenderConnectionLine(tmpl, args));
}

Level LevelOf(bool abort, int code) {
  if (code == 0) return Level::Success;
  return abort ? Level::Fatal : Level::Warning;
}

bool StderrIsJournal() {
  static const bool journal = [] {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr) return false;
    std::string_view v(env);
    size_t colon = v.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long dev = 0, ino = 0;
    auto [p1, e1] = std::from_chars(v.data(), v.data() + colon, dev);
    auto [p2, e2] = std::from_chars(v.data() + colon + 1, v.data() + v.size(), ino);
    if (e1 != std::errc() || p1 != v.data() + colon || e2 != std::errc() || p2 != v.data() + v.size()) {
      return false;
    }
    struct stat st{};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
  }();
  return journal;
}

std::string WithPriority(Level level, std::string_view text, bool journal) {
  if (!journal) return std::string(text);
  const std::string prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
  std::string out;
  out.reserve(text.size() + 2 * prefix.size());
  bool lineStart = true;
  for (char c : text) {
    if (lineStart) out += prefix;
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

void WriteErrAt(Level level, std::string_view text) {
  if (!StderrIsJournal()) return WriteErr(text);
  WriteErr(WithPriority(level, text, true));
}

// How long the end of the program, or a write to standard output, waits for
// the log thread to write what was queued before it.
constexpr std::chrono::milliseconds kLogFlushLimit{1000};

void WriteOut(std::string_view s) {
  FlushLog(kLogFlushLimit);  // what was logged before comes first
  WriteAll(STDOUT_FILENO, s);
}

void WriteErr(std::string_view s) {
  if (QueueErr(s)) return;
  WriteAll(STDERR_FILENO, s);
}

void Exit(int code) {
  FlushLog(kLogFlushLimit);
#ifdef FERROWIRE_LEAK_CHECK
  // _exit skips the sanitizer's own check at exit, so run it here. What the
  // process still holds (configuration, listeners, open connections) is
  // reachable and passes; memory nothing points at any more fails the exit.
  __lsan_do_leak_check();
#endif
  _exit(code);
}

namespace {
void emit(bool abort, int code, std::string_view tmpl, std::initializer_list<FmtArg> args,
          std::string_view continuation) {
  WriteErrAt(LevelOf(abort, code),
             RenderMessage(abort, code, tmpl, std::span<const FmtArg>(args.begin(), args.size()), continuation));
  if (abort) {
    WriteOut("\n");
    Exit(code);
  }
}
}  // namespace

void OutputError(bool abort, int code, std::string_view tmpl, std::initializer_list<FmtArg> args) {
  emit(abort, code, tmpl, args, {});
}

bool CheckError(const Status& err, bool abort, int code, std::string_view tmpl, std::initializer_list<FmtArg> args) {
  if (!err) return false;
  emit(abort, code, tmpl, args, ErrorContinuation(err->text));
  return true;
}

std::string RenderFatal(const Fatal& f) {
  return RenderMessage(true, f.code, f.tmpl, std::span<const FmtArg>(f.args.data(), f.args.size()),
                       f.cause ? ErrorContinuation(f.cause->text) : std::string());
}

Error AsError(const Failure& f) {
  if (const Error* err = std::get_if<Error>(&f)) return *err;
  const Fatal& fatal = std::get<Fatal>(f);
  if (fatal.cause) return *fatal.cause;
  return Error{Format(fatal.tmpl, std::span<const FmtArg>(fatal.args.data(), fatal.args.size()))};
}

void EndWith(const Fatal& f) {
  WriteErrAt(LevelOf(true, f.code), RenderFatal(f));
  WriteOut("\n");
  Exit(f.code);
}

}  // namespace ferrowire::console
