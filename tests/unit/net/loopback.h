// Loopback helpers for tunnel tests: connected TCP pairs whose one end is a
// plain blocking descriptor for the test and whose other end belongs to a
// worker's loop, non-blocking as the program's listener accepts it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket.h"

#include "net/worker.h"

namespace ferrowire::net::testing {

// Descriptors this process has open now.
inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A listening socket on 127.0.0.1 with a system-chosen port.
inline std::pair<int, uint16_t> ListenLoopback(int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

// Small socket buffers for both ends of a pair: a reader that does not read
// stops the writer after a few kilobytes instead of megabytes.
inline void SetSmallBuffers(int fd) {
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

// A listener on 127.0.0.1 whose backlog of 0 is already full: a further
// connection's handshake gets no answer, so a dial to it waits until it
// gives up. Closes the listener and its fillers when it ends.
struct UnansweredListener {
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> fillers;

  UnansweredListener() {
    std::tie(fd, port) = ListenLoopback(0);
    for (int i = 0; i < 4; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(f);
    }
  }
  ~UnansweredListener() {
    for (int f : fillers) ::close(f);
    ::close(fd);
  }
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

inline int ConnectLoopback(uint16_t port, bool smallBuffers = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (smallBuffers) SetSmallBuffers(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads and writes on the test's end give up after 10 s instead of hanging.
inline void SetTimeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct TcpPair {
  int app = -1;                  // the test's end
  Socket relay;                  // the worker's end
};

inline TcpPair MakePair(Worker&, bool smallBuffers = false) {
  auto [lfd, port] = ListenLoopback();
  if (smallBuffers) SetSmallBuffers(lfd);  // inherited by the accepted socket
  int app = ConnectLoopback(port, smallBuffers);
  int accepted = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::close(lfd);
  SetTimeouts(app);
  return TcpPair{app, Socket(accepted)};
}

// Runs a worker's loop on its own thread for the life of the object.
class LoopThread {
 public:
  explicit LoopThread(Worker& w) : w_(w) {
    thread_ = std::thread([this] { w_.loop.run(); });
  }
  ~LoopThread() {
    w_.loop.stop();
    thread_.join();
  }

 private:
  Worker& w_;
  std::thread thread_;
};

// What a read to the end of stream got, and how it stopped: at the peer's
// end (recv returned 0), at the 10 s receive time-out of SetTimeouts, or at
// an error (`err` holds errno for the last two).
struct ReadResult {
  enum How { End, TimedOut, Error };
  std::string data;
  How how = End;
  int err = 0;
};

inline std::ostream& operator<<(std::ostream& os, ReadResult::How how) {
  switch (how) {
    case ReadResult::End:
      return os << "end of stream";
    case ReadResult::TimedOut:
      return os << "time-out (no end came)";
    case ReadResult::Error:
      return os << "error";
  }
  return os;
}

// Everything until end of stream, or what came before a time-out or error.
inline ReadResult ReadAll(int fd) {
  ReadResult r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = errno;
      r.how = r.err == EAGAIN || r.err == EWOULDBLOCK ? ReadResult::TimedOut : ReadResult::Error;
    }
    return r;
  }
}

// For checks: the read stopped at a real end of stream with exactly `want`.
// Large payloads are described by size and first difference, not dumped.
inline ::testing::AssertionResult EndedWith(const ReadResult& r, const std::string& want) {
  if (r.how != ReadResult::End) {
    return ::testing::AssertionFailure() << "stopped at " << r.how << " (errno " << r.err << ") after "
                                         << r.data.size() << " of " << want.size() << " bytes";
  }
  if (r.data == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < r.data.size() && at < want.size() && r.data[at] == want[at]) ++at;
  auto failure = ::testing::AssertionFailure() << "ended after " << r.data.size() << " bytes, want "
                                               << want.size() << "; first difference at byte " << at;
  if (want.size() <= 64 && r.data.size() <= 64) failure << ": \"" << r.data << "\" vs \"" << want << "\"";
  return failure;
}

inline bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ferrowire::net::testing
