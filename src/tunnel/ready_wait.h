// Waiting for a socket to become readable or writable on its worker's
// reactor without a system call. Asio registers every socket edge-triggered
// for reading when it opens it, and keeps writing registered once asked
// for; its async_wait still re-arms the descriptor (epoll_ctl) on every
// wait. A ReadyWait is queued like one of Asio's own speculative reads, so
// it costs nothing until the readiness edge arrives. Use it only after the
// socket said EAGAIN (or a read came back short, which means the same):
// an edge that came before the wait is not reported again.
#pragma once

#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>

namespace ferrowire::tunnel {

enum class Readiness { Read, Write };

// One pending wait at a time; reusable once its callback has run. The
// owner, held in `hold` while the wait is pending, must outlive the object.
class ReadyWait : public asio::detail::reactor_op {
 public:
  // ctx and tag are passed back; ec is operation_aborted when the socket was
  // closed, another error when the reactor failed.
  using Callback = void (*)(void* ctx, int tag, const asio::error_code& ec);

  ReadyWait(Callback cb, void* ctx, int tag);
  ReadyWait(const ReadyWait&) = delete;
  ReadyWait& operator=(const ReadyWait&) = delete;

  bool pending() const { return pending_; }

 private:
  friend void WaitReady(asio::ip::tcp::socket&, Readiness, ReadyWait&, std::shared_ptr<void>);
  static status perform(reactor_op* op);
  static void complete(void* owner, asio::detail::scheduler_operation* op,
                       const asio::error_code& ec, std::size_t bytes);

  Callback cb_;
  void* ctx_;
  int tag_;
  bool pending_ = false;
  std::shared_ptr<void> hold_;
};

// Queues `op` until socket `s` is ready; `hold` is kept until the callback.
void WaitReady(asio::ip::tcp::socket& s, Readiness r, ReadyWait& op, std::shared_ptr<void> hold);// A listening socket held in a tcp::socket becomes readable when a
// connection waits to be accepted.

}  // namespace ferrowire::tunnel
