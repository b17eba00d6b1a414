/*
 * Creates, removes and reopens files named at random inside the directory TempDir returns.
 * Creation retries on a taken name, then writes, sets the mode and closes, keeping the first
 * error. Deletion is limited to paths InTempDir accepts. OpenHandOffFile insists on mode 0600, so
 * a file created with a different mode cannot be opened through it.
 */
#include "sys/tempfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/write_all.h"
#include "sys/paths.h"

namespace ferrowire::sys {
namespace {

// Ten decimal digits from the kernel's random source.
Result<std::string> randomDigits() {
  uint64_t r = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&r);
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from the
  // offset reached until r is full.
  while (got < sizeof r) {
    ssize_t n = getrandom(p + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  // The remainder is not zero-padded: 42 gives "42", so a name ends in one to ten digits.
  return std::to_string(r % 10000000000ULL);
}

}  // namespace

TempFileResult CreateTempByData(std::string_view data, mode_t mode, std::string_view prefix) {
  std::string dir = TempDir();
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto digits = randomDigits();
    if (!digits) return {"", digits.error()};
    path = dir + "/" + std::string(prefix) + *digits;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already taken is worth another draw; other errors, such as a missing directory,
    // end the loop at once.
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return {"", SystemError("open " + path, errno)};

  Status err;
  if (int e = WriteAll(fd, data)) err = SystemError("write " + path, e);
  if (!err && fchmod(fd, mode) != 0) err = SystemError("chmod " + path, errno);
  if (close(fd) != 0 && !err) err = SystemError("close " + path, errno);
  return {path, err};
}

bool InTempDir(const std::string& path) {
  // Trailing slashes are dropped and one put back, so "/tmp" and "/tmp/" both test for "/tmp/",
  // and "/tmpx/a" does not match.
  std::string prefix = TempDir();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

Status DeleteTempFiles(const std::string& path) {
  if (!InTempDir(path)) return std::nullopt;
  if (unlink(path.c_str()) != 0) return SystemError("remove " + path, errno);
  return std::nullopt;
}

Result<int> OpenHandOffFile(const std::string& path) {
  // Non-blocking, so that a FIFO put in its place cannot hang the open.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(path + " is a symbolic link");
    return Fail(SystemError("open " + path, errno));
  }
  struct stat st {};
  std::string fault;
  // The checks use the descriptor, so they hold for the file returned even when the path is
  // replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    fault = SystemError("stat " + path, errno).text;
  } else if (S_ISDIR(st.st_mode)) {
    fault = path + " isn't a file";  // as the configuration file's own check says
  } else if (!S_ISREG(st.st_mode)) {
    fault = path + " isn't a regular file";
  } else if (st.st_uid != geteuid()) {
    fault = path + " is owned by user id " + std::to_string(st.st_uid) + ", not by this account (" +
            std::to_string(geteuid()) + ")";
  } else if ((st.st_mode & 07777) != 0600) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    fault = path + " has permission bits " + mode + ", not 0600";
  } else if (st.st_nlink != 1) {
    fault = path + " has " + std::to_string(st.st_nlink) + " links, not 1";
  }
  if (!fault.empty()) {
    close(fd);
    return Fail(fault);
  }
  return fd;
}

}  // namespace ferrowire::sys
