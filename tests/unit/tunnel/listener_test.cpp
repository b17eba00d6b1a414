#include "tunnel/listener.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/loopback.h"

namespace ferrowire::tunnel {
namespace {

using net::testing::OpenDescriptors;

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Whether something still listens on the loopback port.
bool Listening(uint16_t port) {
  int fd = net::testing::ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A dup that fails (EMFILE) on its call number `failAt` (from 1).
int failAt = 0;
int calls = 0;
int FailingDup(int fd) {
  if (++calls == failAt) {
    errno = EMFILE;
    return -1;
  }
  return DupCloexec(fd);
}

TEST(DescriptorPerWorker, OneDescriptorPerWorkerTheListenerItselfLast) {
  for (size_t count : {1u, 2u, 5u}) {
    auto [fd, port] = net::testing::ListenLoopback();
    auto fds = DescriptorPerWorker(fd, count, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(fds) << fds.error().text;
    ASSERT_EQ(fds->size(), count);
    EXPECT_EQ(fds->back(), fd);
    for (int d : *fds) {
      EXPECT_EQ(PortOf(d), port);
      EXPECT_NE(::fcntl(d, F_GETFD) & FD_CLOEXEC, 0);
    }
    for (int d : *fds) ::close(d);
  }
}

// A duplication that fails half-way leaves nothing behind: no descriptor of
// the listening socket stays open (so no worker can accept on it and the
// port closes), and the error names the address.
TEST(DescriptorPerWorker, AFailedDuplicationClosesEveryDescriptor) {
  constexpr size_t kWorkers = 4;  // three dups: fail the first, a middle one, the last
  for (int k = 1; k < static_cast<int>(kWorkers); ++k) {
    size_t before = OpenDescriptors();
    auto [fd, port] = net::testing::ListenLoopback();
    std::string text = "127.0.0.1:" + std::to_string(port);
    failAt = k;
    calls = 0;
    auto fds = DescriptorPerWorker(fd, kWorkers, text, FailingDup);
    ASSERT_FALSE(fds) << "dup " << k;
    EXPECT_EQ(calls, k) << "went on after a failed dup";
    EXPECT_EQ(fds.error().text, "listen tcp " + text + ": dup: too many open files") << k;
    EXPECT_EQ(OpenDescriptors(), before) << "dup " << k << " failed and descriptors leaked";
    EXPECT_FALSE(Listening(port)) << "dup " << k << " failed and the port still listens";
  }
}

TEST(DescriptorPerWorker, NoWorkerClosesTheListener) {
  size_t before = OpenDescriptors();
  auto [fd, port] = net::testing::ListenLoopback();
  auto fds = DescriptorPerWorker(fd, 0, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(fds);
  EXPECT_TRUE(fds->empty());
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace ferrowire::tunnel
