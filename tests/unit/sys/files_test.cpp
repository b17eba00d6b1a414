/*
 * Checks ReadToEnd on pipes, at its size limit and on descriptors that cannot be read. It returns
 * 0 or an errno value and appends to the string it is given.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ferrowire::sys {
namespace {

// A pipe whose write end a thread fills with `data` and then closes.
struct FedPipe {
  explicit FedPipe(std::string data) {
    EXPECT_EQ(pipe(fds), 0);
    // A thread must write, since 300 KiB is more than a pipe holds by default and the write would
    // block without a reader. It captures `this`, so the object must stay in place.
    writer = std::thread([this, data = std::move(data)] {
      std::string_view rest = data;
      while (!rest.empty()) {
        ssize_t n = write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;  // the reader gave up
        rest.remove_prefix(static_cast<size_t>(n));
      }
      close(fds[1]);
    });
  }
  ~FedPipe() {
    close(fds[0]);
    writer.join();
  }
  int fds[2] = {-1, -1};
  std::thread writer;
};

TEST(ReadToEnd, ReadsAPipeUntilItsWriterCloses) {
  std::string data(300 * 1024, '\0');
  // As 13 is odd, every 256 bytes hold each byte value once, zero included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
  FedPipe p(data);
  std::string out = "kept:";
  EXPECT_EQ(ReadToEnd(p.fds[0], out), 0);
  EXPECT_EQ(out, "kept:" + data);
}

TEST(ReadToEnd, StopsAtTheLimitAndReportsReadErrors) {
  {
    FedPipe p(std::string(100, 'x'));
    std::string out;
    EXPECT_EQ(ReadToEnd(p.fds[0], out, 99), EFBIG);
    EXPECT_LE(out.size(), 99u);
  }
  {
    FedPipe p(std::string(100, 'x'));
    std::string out;
    EXPECT_EQ(ReadToEnd(p.fds[0], out, 100), 0);  // exactly the limit is fine
    EXPECT_EQ(out.size(), 100u);
  }
  std::string out;
  EXPECT_EQ(ReadToEnd(-1, out), EBADF);
  // Opening a directory succeeds; only reading it fails.
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(ReadToEnd(dir, out), EISDIR);
  close(dir);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace ferrowire::sys
