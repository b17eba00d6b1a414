#include "sys/tempfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sys/paths.h"

namespace ferrowire::sys {
namespace {

// Ten decimal digits from the kernel's random source.
Result<std::string> randomDigits() {
  uint64_t r = 0;
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(&r);
  while (got < sizeof r) {
    ssize_t n = getrandom(p + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return std::to_string(r % 10000000000ULL);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

TempFileResult CreateTempByData(std::string_view data, mode_t mode, uid_t uid, gid_t gid,
                                std::string_view prefix) {
  std::string dir = TempDir();
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto digits = randomDigits();
    if (!digits) return {"", digits.error()};
    path = dir + "/" + std::string(prefix) + *digits;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return {"", SystemError("open " + path, errno)};

  Status err = writeAll(fd, data, path);
  if (!err && fchmod(fd, mode) != 0) err = SystemError("chmod " + path, errno);
  if (!err && fchown(fd, uid, gid) != 0) err = SystemError("chown " + path, errno);
  if (close(fd) != 0 && !err) err = SystemError("close " + path, errno);
  return {path, err};
}

Status DeleteTempFiles(const std::string& path) {
  std::string prefix = TempDir();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (unlink(path.c_str()) != 0) return SystemError("remove " + path, errno);
  return std::nullopt;
}

}  // namespace ferrowire::sys
