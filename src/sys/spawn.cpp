#include "sys/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/files.h"

extern char** environ;

namespace ferrowire::sys {

Result<std::string> SelfExecutable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(SystemError("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= sizeof buf - 1) return Fail("readlink /proc/self/exe: path too long");
  return std::string(buf, static_cast<size_t>(n));
}

Status StartDetached(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<std::string> store(argv);
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);

  // The child reports a failure before exec through this pipe; a successful
  // exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return SystemError("pipe", errno);

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return SystemError("fork/exec " + path, err);
  }
  if (pid == 0) {
    close(report[0]);
    // A session of its own: the copy outlives the terminal's job control and
    // is not hit by signals sent to the foreground process group.
    char message[512];
    if (setsid() < 0) {
      std::strncpy(message, SystemError("setsid", errno).text.c_str(), sizeof message - 1);
    } else {
      execve(path.c_str(), args.data(), environ);
      std::strncpy(message, SystemError("fork/exec " + path, errno).text.c_str(), sizeof message - 1);
    }
    message[sizeof message - 1] = '\0';
    ssize_t ignored = write(report[1], message, std::strlen(message));
    (void)ignored;
    _exit(127);  // ends the forked child, never the program
  }

  close(report[1]);
  // Nothing comes before the pipe closes (on exec) unless the start failed.
  std::string failure;
  ReadToEnd(report[0], failure);
  close(report[0]);
  if (failure.empty()) return std::nullopt;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Error{failure};
}

}  // namespace ferrowire::sys
