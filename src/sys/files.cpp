#include "sys/files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ferrowire::sys {

Result<std::string> ReadOpenFile(int fd, const std::string& path, size_t limit) {
  auto tooBig = [&] { return Fail(path + " is larger than " + std::to_string(limit >> 20) + " MiB"); };
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + " isn't a regular file");
  if (static_cast<unsigned long long>(st.st_size) > limit) return tooBig();
  // Opened without blocking; reads of a regular file block as usual.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  // The file may grow while it is read: the limit holds for what is read.
  int err = ReadToEnd(fd, text, limit);
  if (err == EFBIG) return tooBig();
  if (err != 0) return Fail(SystemError("read " + path, err));
  return text;
}

int ReadToEnd(int fd, std::string& out, size_t limit) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (out.size() + static_cast<size_t>(n) > limit) return EFBIG;
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // Opening a device can do things of its own (start a watchdog, rewind a
  // tape): look before opening, and again at what was opened.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(path + " isn't a regular file");
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  auto text = ReadOpenFile(fd, path);
  close(fd);
  return text;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(SystemError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(path + " isn't a file");
  return ReadRegularFile(path);
}

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace ferrowire::sys
