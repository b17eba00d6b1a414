#include "base/write_all.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ferrowire {
namespace {

TEST(WriteAll, DeliversEveryByteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Four times what a pipe holds, so the writer waits for the reader.
  std::string data(256 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(fds[1], data), 0);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteAll, GoesOnAfterAShortWriteAndReportsWhatStoppedIt) {
  // A file size limit makes the first write short and the next one fail
  // with EFBIG; in a child, so that the limit does not touch this process.
  char tmpl[] = "/tmp/fw-writeall-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/out";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(100);
    _exit(WriteAll(fd, std::string(4000, 'x')) == EFBIG ? 0 : 101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000);  // what fit stays written
  std::filesystem::remove_all(tmpl);
}

TEST(WriteAll, ReturnsTheErrnoOfAFailedWrite) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  EXPECT_EQ(WriteAll(-1, ""), 0);  // nothing to write: no call at all

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  // A full non-blocking pipe: the caller decides whether to wait.
  EXPECT_EQ(WriteAll(fds[1], std::string(1 << 20, 'y')), EAGAIN);
  close(fds[0]);
  void (*old)(int) = signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(WriteAll(fds[1], "z"), EPIPE);
  signal(SIGPIPE, old);
  close(fds[1]);
}

}  // namespace
}  // namespace ferrowire
