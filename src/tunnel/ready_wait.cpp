#include "tunnel/ready_wait.h"

#include <asio/io_context.hpp>

namespace ferrowire::tunnel {

namespace {

// Set while WaitReady hands an operation to the reactor: the reactor then
// "tries" it at once, and that try must not count as readiness.
thread_local bool queueing = false;

// Reaches the reactor's per-descriptor data of an Asio socket object; the
// member is protected, a pointer to it is not.
template <typename IoObject>
struct ImplOf : IoObject {
  static auto& of(IoObject& o) { return (o.*(&ImplOf::impl_)).get_implementation(); }
};

void start(asio::ip::tcp::socket& o, int opType, ReadyWait& op) {
  auto& impl = ImplOf<asio::ip::tcp::socket>::of(o);
  auto& ctx = static_cast<asio::io_context&>(o.get_executor().context());
  auto& reactor = asio::use_service<asio::detail::reactor>(ctx);
  queueing = true;
  reactor.start_op(opType, impl.socket_, impl.reactor_data_, &op, false, true);
  queueing = false;
}

}  // namespace

ReadyWait::ReadyWait(Callback cb, void* ctx, int tag)
    : reactor_op(asio::error_code(), &ReadyWait::perform, &ReadyWait::complete), cb_(cb),
      ctx_(ctx), tag_(tag) {}

asio::detail::reactor_op::status ReadyWait::perform(reactor_op*) {
  return queueing ? not_done : done;
}

void ReadyWait::complete(void* owner, asio::detail::scheduler_operation* base,
                         const asio::error_code&, std::size_t) {
  auto* op = static_cast<ReadyWait*>(base);
  asio::error_code ec = op->ec_;
  op->ec_ = asio::error_code();
  op->pending_ = false;
  // The owner may end inside the callback or right after it.
  std::shared_ptr<void> hold = std::move(op->hold_);
  if (owner) op->cb_(op->ctx_, op->tag_, ec);
}

void WaitReady(asio::ip::tcp::socket& s, Readiness r, ReadyWait& op, std::shared_ptr<void> hold) {
  op.pending_ = true;
  op.hold_ = std::move(hold);
  start(s, r == Readiness::Read ? asio::detail::reactor::read_op : asio::detail::reactor::write_op,
        op);
}

}  // namespace ferrowire::tunnel
