// Waiting for sockets to become readable or writable, one readiness loop per
// worker. The loop owns an epoll instance: a socket is added to it once, on
// its first wait, edge-triggered for reading and writing, and stays until it
// closes, so a wait costs no system call. Asio's own loop watches the epoll
// descriptor (a public descriptor wait) and hands over when it is readable;
// timers, signals and name resolution stay with Asio.
//
// Edges are not remembered: wait only after the socket said EAGAIN (or a
// read came back short, which means the same). Readiness that came before
// that may still wake a wait once for nothing; the waiter then tries again,
// gets EAGAIN and waits anew.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace ferrowire::net {

enum class Readiness { Read, Write };

class ReadyLoop;

// One pending wait at a time; reusable once its callback has run. The
// owner, held in `hold` while the wait is pending, must outlive the object.
class ReadyWait {
 public:
  // ctx and tag are passed back; ec is operation_aborted when the wait was
  // cancelled or its socket's registration ended (the socket was closed).
  using Callback = void (*)(void* ctx, int tag, const asio::error_code& ec);

  ReadyWait(Callback cb, void* ctx, int tag) : cb_(cb), ctx_(ctx), tag_(tag) {}
  ReadyWait(const ReadyWait&) = delete;
  ReadyWait& operator=(const ReadyWait&) = delete;

  bool pending() const { return pending_; }

 private:
  friend class ReadyLoop;
  Callback cb_;
  void* ctx_;
  int tag_;
  bool pending_ = false;
  Readiness want_ = Readiness::Read;
  int fd_ = -1;
  uint64_t round_ = 0;         // the loop's dispatch round when the wait began
  ReadyWait* next_ = nullptr;  // the socket's other pending waits
  std::shared_ptr<void> hold_;
};

// A socket's registration with a readiness loop; empty until the socket's
// first wait. Must end before the socket closes (declare it after the
// socket, or reset it first) and before the worker's io_context ends.
class Watch {
 public:
  Watch() = default;
  Watch(Watch&& o) noexcept : loop_(std::exchange(o.loop_, nullptr)), fd_(o.fd_) {}
  Watch& operator=(Watch&& o) noexcept;
  ~Watch() { reset(); }

  // Removes the socket from the loop; its pending waits complete with
  // operation_aborted (from the loop, not from inside this call).
  void reset();
  bool active() const { return loop_ != nullptr; }

 private:
  friend class ReadyLoop;
  ReadyLoop* loop_ = nullptr;
  int fd_ = -1;
};

// The readiness loop of one io_context, an Asio service: get it with
// asio::use_service<ReadyLoop>(io) once and keep the reference. It is used
// from the io_context's one thread only.
class ReadyLoop : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit ReadyLoop(asio::io_context& io);
  ~ReadyLoop() override;

  // Calls op's callback once socket `fd` is ready for `r`, or when the
  // socket errs or hangs up. Registers the socket in `watch` on its first
  // wait. `hold` is kept until the callback has run.
  void wait(Watch& watch, int fd, Readiness r, ReadyWait& op, std::shared_ptr<void> hold);
  // Ends a pending wait: its callback runs from the loop with
  // operation_aborted. Nothing when the wait is not pending.
  void cancel(ReadyWait& op);

  // Sockets registered now.
  size_t registered() const { return registered_; }

 private:
  friend class Watch;
  struct Slot {
    uint32_t gen = 0;            // bumped when the descriptor leaves
    bool in = false;             // registered
    ReadyWait* waits = nullptr;  // pending waits, newest first
  };

  void shutdown() override;
  void forget(int fd);
  void arm();
  void onEpollReadable();
  void dispatch(int fd, uint32_t gen, uint32_t events);
  void completeAborted(ReadyWait& op);
  static bool unlink(ReadyWait*& head, ReadyWait& op);

  asio::io_context& io_;
  int epfd_ = -1;
  asio::posix::stream_descriptor epollDesc_;
  std::vector<Slot> slots_;  // by descriptor number
  size_t registered_ = 0;
  uint64_t round_ = 0;
  bool armed_ = false;
};

}  // namespace ferrowire::net
