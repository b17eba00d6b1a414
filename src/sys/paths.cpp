/*
 * Cleans and joins paths as text, finds executables and runs helper programs to learn about the
 * environment. CleanPath() underlies the other path functions and never touches the file system,
 * so symbolic links are not followed. ExecDir() chains LookPath(), AbsPath() and DirName() over
 * the stored argv[0], so SetProgramPath() has to run first for argv[0] to count. HomeDir() falls
 * back on RunCapture(), which finds its program through LookPath() too.
 */
#include "sys/paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "sys/files.h"

extern char** environ;

namespace ferrowire::sys {
namespace {

// Plain shared state without a lock: set it before other threads read it.
std::string programPath;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string trimOutput(std::string_view s) { return std::string(Trim(s, "\n\r\t ")); }

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // In "a/../../b" the first ".." removes "a", the second finds nothing to remove and stays,
      // giving "../b". In "/../b" it is dropped, giving "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  std::string s(a);
  // No slash beside an empty part: "" and "b" must give "b", not the rooted "/b".
  if (!s.empty() && !b.empty()) s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  size_t at = path.rfind('/');
  if (at == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" give "/"; without it the empty rest would be cleaned to ".".
  return CleanPath(path.substr(0, at + 1));
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return Fail(SystemError("getwd", errno));
  return JoinPath(buf, path);
}

Result<std::string> LookPath(std::string_view file) {
  std::string f(file);
  if (f.find('/') != std::string::npos) {
    if (isExecutableFile(f)) return f;
    struct stat st {};
    // A path that exists but isn't an executable regular file is reported as EACCES.
    int err = stat(f.c_str(), &st) != 0 ? errno : EACCES;
    return Fail(SystemError("exec: \"" + f + "\"", err));
  }
  const char* env = getenv("PATH");
  std::string pathEnv = env ? env : "";
  for (const std::string& dir : Split(pathEnv, ":")) {
    // An empty PATH entry means the working directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + f;
    if (isExecutableFile(candidate)) return candidate;
  }
  return Fail("exec: \"" + f + "\": executable file not found in $PATH",
              std::make_error_code(std::errc::no_such_file_or_directory));
}

void SetProgramPath(std::string_view argv0) { programPath = std::string(argv0); }

Result<std::string> ExecDir() {
  if (programPath.empty()) {
    // Without argv[0] the kernel still knows which file runs.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return Fail(SystemError("readlink /proc/self/exe", errno));
    return DirName(std::string_view(buf, static_cast<size_t>(n)));
  }
  // A relative argv[0] or PATH entry is resolved against the working directory of this moment, so
  // a chdir before the call can change the result.
  auto found = LookPath(programPath);
  if (!found) return Fail(found.error());
  auto abs = AbsPath(*found);
  if (!abs) return Fail(abs.error());
  return DirName(*abs);
}

Result<std::string> RunCapture(std::string_view name, const std::vector<std::string>& args) {
  auto path = LookPath(name);
  if (!path) return Fail(path.error());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(SystemError("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argvStore;
  argvStore.emplace_back(name);
  for (const auto& a : args) argvStore.push_back(a);
  std::vector<char*> argv;
  // These point into argvStore, which must not grow from here on: moved strings would leave
  // dangling pointers.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go, or the read below would never see the end of the
  // output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return Fail(SystemError("fork/exec " + *path, rc));
  }
  // A read error ends the output early; the exit status still decides.
  std::string output;
  // Read before waiting: a child that fills the pipe blocks until someone reads, and waitpid()
  // would then never return.
  ReadToEnd(out[0], output);
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  return Fail("signal: " + std::to_string(WTERMSIG(status)));
}

Result<std::string> HomeDir() {
  const char* home = getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);

  auto out = RunCapture("getent", {"passwd", std::to_string(getuid())});
  if (out) {
    std::string line = trimOutput(*out);
    if (!line.empty()) {
      std::vector<std::string> fields;
      size_t start = 0;
      // "app:x:10:10::/srv/app:/bin/sh" is cut at six colons, leaving "/srv/app" in fields[5] and
      // the shell as a seventh field. With five colons, the rest pushed after the loop is the
      // sixth.
      while (fields.size() < 6) {
        size_t at = line.find(':', start);
        if (at == std::string::npos) break;
        fields.push_back(line.substr(start, at - start));
        start = at + 1;
      }
      fields.push_back(line.substr(start));
      if (fields.size() > 5) return fields[5];
    }
  } else if (out.error().code != std::errc::no_such_file_or_directory) {
    // Of the errors, only a missing getent leads on to the shell; a non-zero exit, for one, ends
    // here.
    return Fail(out.error());
  }

  auto sh = RunCapture("sh", {"-c", "cd && pwd"});
  if (!sh) return Fail(sh.error());
  std::string dir = trimOutput(*sh);
  if (dir.empty()) return Fail("Blank output when reading home directory.");
  return dir;
}

std::string TempDir() {
  const char* t = getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

}  // namespace ferrowire::sys
