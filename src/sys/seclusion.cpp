#include "sys/seclusion.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace ferrowire::sys {

Status MakeUndumpable() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return SystemError("setrlimit RLIMIT_CORE", errno);
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return SystemError("prctl PR_SET_DUMPABLE", errno);
  return std::nullopt;
}

Status ReleaseStandardInput() {
  int fd = open("/dev/null", O_RDONLY | O_NOCTTY);
  if (fd < 0) return SystemError("open /dev/null", errno);
  // With standard input closed, the open itself took descriptor 0.
  if (fd == STDIN_FILENO) return std::nullopt;
  int err = dup2(fd, STDIN_FILENO) < 0 ? errno : 0;
  close(fd);
  if (err != 0) return SystemError("dup2 /dev/null", err);
  return std::nullopt;
}

Status LeaveControllingTerminal() {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;  // none to leave
  int err = 0;
  if (getsid(0) == getpid() || setsid() < 0) {
    // A session leader (or a process group leader, which cannot start a
    // session) gives the terminal up in place. For a session leader that
    // sends SIGHUP to the terminal's foreground group, which may be its own.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &old);
    if (ioctl(tty, TIOCNOTTY) != 0) err = errno;
    sigaction(SIGHUP, &old, nullptr);
  }
  close(tty);
  if (err != 0) return SystemError("ioctl TIOCNOTTY", err);
  tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    close(tty);
    return Error{"the process still has a controlling terminal"};
  }
  return std::nullopt;
}

}  // namespace ferrowire::sys
