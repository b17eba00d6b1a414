#include "net/ready_wait.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include <asio/post.hpp>

namespace ferrowire::net {

namespace {

// Events taken from the kernel per turn; more wait for the next turn.
constexpr int kBatch = 64;

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

}  // namespace

asio::io_context::id ReadyLoop::id;

Watch& Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    reset();
    loop_ = std::exchange(o.loop_, nullptr);
    fd_ = o.fd_;
  }
  return *this;
}

void Watch::reset() {
  if (loop_ == nullptr) return;
  std::exchange(loop_, nullptr)->forget(fd_);
}

ReadyLoop::ReadyLoop(asio::io_context& io)
    : asio::io_context::service(io), io_(io), epollDesc_(io) {
  // Without an epoll instance (out of descriptors) every first wait fails
  // and says why.
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  asio::error_code ignored;
  if (epfd_ >= 0) epollDesc_.assign(epfd_, ignored);
}

ReadyLoop::~ReadyLoop() = default;  // epollDesc_ closes the epoll descriptor

void ReadyLoop::shutdown() {
  // The io_context is ending: waits will never complete. Their owners are
  // let go only after the lists are empty, since they may close sockets.
  std::vector<std::shared_ptr<void>> holds;
  for (Slot& s : slots_) {
    while (ReadyWait* op = s.waits) {
      s.waits = op->next_;
      op->next_ = nullptr;
      op->pending_ = false;
      holds.push_back(std::move(op->hold_));
    }
  }
  holds.clear();
}

void ReadyLoop::wait(Watch& watch, int fd, Readiness r, ReadyWait& op, std::shared_ptr<void> hold) {
  if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 1);
  Slot& s = slots_[fd];
  if (!watch.active()) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = static_cast<uint64_t>(s.gen) << 32 | static_cast<uint32_t>(fd);
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      // Not a pollable socket, or out of memory: the waiter learns it from
      // the loop, as it would from a failed wait.
      op.pending_ = true;
      op.fd_ = -1;
      op.hold_ = std::move(hold);
      asio::error_code ec(errno, asio::error::get_system_category());
      asio::post(io_, [&op, ec] {
        op.pending_ = false;
        std::shared_ptr<void> keep = std::move(op.hold_);
        op.cb_(op.ctx_, op.tag_, ec);
      });
      return;
    }
    s.in = true;
    watch.loop_ = this;
    watch.fd_ = fd;
    ++registered_;
    if (!armed_) arm();
  }
  op.pending_ = true;
  op.want_ = r;
  op.fd_ = fd;
  op.round_ = round_;
  op.hold_ = std::move(hold);
  op.next_ = s.waits;
  s.waits = &op;
}

bool ReadyLoop::unlink(ReadyWait*& head, ReadyWait& op) {
  for (ReadyWait** link = &head; *link != nullptr; link = &(*link)->next_) {
    if (*link == &op) {
      *link = op.next_;
      op.next_ = nullptr;
      return true;
    }
  }
  return false;
}

void ReadyLoop::cancel(ReadyWait& op) {
  if (!op.pending_ || op.fd_ < 0 || static_cast<size_t>(op.fd_) >= slots_.size()) return;
  if (unlink(slots_[op.fd_].waits, op)) completeAborted(op);
}

void ReadyLoop::completeAborted(ReadyWait& op) {
  op.fd_ = -1;
  asio::post(io_, [&op, hold = std::move(op.hold_)] {
    op.pending_ = false;
    op.cb_(op.ctx_, op.tag_, asio::error::operation_aborted);
  });
}

void ReadyLoop::forget(int fd) {
  Slot& s = slots_[fd];
  if (!s.in) return;
  // Before the descriptor closes: a closed one could not be named, and its
  // number may come back as another socket.
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  s.in = false;
  ++s.gen;  // events already taken for it are stale
  --registered_;
  while (ReadyWait* op = s.waits) {
    s.waits = op->next_;
    op->next_ = nullptr;
    completeAborted(*op);
  }
  if (registered_ == 0 && armed_) {
    // Nothing left to watch: the loop must not keep its io_context busy.
    asio::error_code ignored;
    epollDesc_.cancel(ignored);
  }
}

void ReadyLoop::arm() {
  armed_ = true;
  epollDesc_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [this](const asio::error_code& ec) {
                          armed_ = false;
                          if (!ec) onEpollReadable();
                          bool fine = !ec || ec == asio::error::operation_aborted;
                          if (fine && registered_ > 0 && !armed_) arm();
                        });
}

void ReadyLoop::onEpollReadable() {
  epoll_event events[kBatch];
  int n;
  do {
    n = ::epoll_wait(epfd_, events, kBatch, 0);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) {
    uint64_t key = events[i].data.u64;
    dispatch(static_cast<int>(key & 0xffffffffu), static_cast<uint32_t>(key >> 32), events[i].events);
  }
}

void ReadyLoop::dispatch(int fd, uint32_t gen, uint32_t events) {
  // Waits that begin while this event is handed out (a waiter that tried,
  // got EAGAIN and waits again) belong to the next event.
  uint64_t round = ++round_;
  for (;;) {
    Slot& s = slots_[fd];  // callbacks may grow the table: look it up anew
    if (!s.in || s.gen != gen) return;
    ReadyWait** link = &s.waits;
    ReadyWait* op;
    while ((op = *link) != nullptr) {
      uint32_t wanted = op->want_ == Readiness::Read ? kReadEvents : kWriteEvents;
      if (op->round_ < round && (events & wanted) != 0) break;
      link = &op->next_;
    }
    if (op == nullptr) return;
    *link = op->next_;
    op->next_ = nullptr;
    op->pending_ = false;
    op->fd_ = -1;
    // The owner may end inside the callback or right after it.
    std::shared_ptr<void> hold = std::move(op->hold_);
    op->cb_(op->ctx_, op->tag_, asio::error_code());
  }
}

}  // namespace ferrowire::net
