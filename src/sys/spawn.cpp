#include "sys/spawn.h"

#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ferrowire::sys {

Result<std::string> SelfExecutable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(SystemError("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= sizeof buf - 1) return Fail("readlink /proc/self/exe: path too long");
  return std::string(buf, static_cast<size_t>(n));
}

Status StartDetached(const std::string& path, const std::vector<std::string>& argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the copy outlives the terminal's job control and
  // is not hit by signals sent to the foreground process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

  std::vector<std::string> store(argv);
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SystemError("fork/exec " + path, rc);
  return std::nullopt;
}

}  // namespace ferrowire::sys
