#include "net/loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/loopback.h"

namespace ferrowire::net {
namespace {

using namespace std::chrono_literals;

// A connected TCP pair on loopback: `loopEnd` non-blocking for the loop,
// `app` blocking (with 10 s limits) for the test.
struct Pair {
  int loopEnd = -1;
  int app = -1;
};

Pair MakePair() {
  auto [l, port] = testing::ListenLoopback(4);
  int app = testing::ConnectLoopback(port);
  EXPECT_GE(app, 0);
  int mine = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(l);
  testing::SetTimeouts(app);
  int on = 1;
  ::setsockopt(app, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {mine, app};
}

using testing::EndedWith;
using testing::ReadAll;
using testing::WriteAll;

// Fills the loop end's sending side until it says EAGAIN.
void FillSendBuffer(int fd) {
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string chunk(65536, 'x');
  while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
}

// Runs turns until `done` holds or 10 s have passed; true when it holds.
bool RunUntil(Loop& loop, const std::function<bool()>& done) {
  auto deadline = Clock::now() + 10s;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    loop.runOnce(20ms);
  }
  return true;
}

// Hands out everything the loop can deliver now, without blocking.
void Settle(Loop& loop) {
  for (int i = 0; i < 8; ++i) loop.runOnce(0ms);
}

// A socket of the loop with a waiter that counts its wake-ups, reads what
// came and, like the relay, waits again once the socket says EAGAIN.
struct Waiter : std::enable_shared_from_this<Waiter> {
  Loop& loop;
  int fd = -1;
  Watch watch;  // ends before fd closes
  int app = -1;
  ReadyWait rd{&Waiter::onReady, this, 0};
  ReadyWait wr{&Waiter::onReady, this, 1};
  int reads = 0, writes = 0, aborted = 0, empty = 0;
  bool rewait = true;  // wait again after reading to EAGAIN
  bool echo = false;   // send back what came
  bool ended = false;  // the peer's end of stream was read
  std::string got;
  std::function<void(Waiter&)> onRead;  // runs before the reading

  Waiter(Loop& l, Pair p) : loop(l), fd(p.loopEnd), app(p.app) {}
  ~Waiter() {
    close();
    if (app >= 0) ::close(app);
  }

  void close() {
    watch.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void waitRead() { loop.wait(watch, fd, Readiness::Read, rd, shared_from_this()); }
  void waitWrite() { loop.wait(watch, fd, Readiness::Write, wr, shared_from_this()); }

  // Reads until EAGAIN; false at end of stream or error.
  bool drain() {
    char buf[4096];
    bool any = false;
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        any = true;
        if (echo) WriteAll(fd, std::string(buf, static_cast<size_t>(n)));
        continue;
      }
      bool again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (!any && again) ++empty;
      if (again) watch.notReady(Readiness::Read);  // as the contract asks
      return again;
    }
  }

  static void onReady(void* ctx, int tag, int err) {
    auto* self = static_cast<Waiter*>(ctx);
    if (err != 0) {
      EXPECT_EQ(err, ECANCELED);
      ++self->aborted;
      return;
    }
    if (tag == 1) {
      ++self->writes;
      return;
    }
    // Bounded, so that a loop that hands out one event forever fails the
    // test instead of hanging it.
    if (++self->reads > 100) return;
    if (self->onRead) self->onRead(*self);
    if (self->fd < 0) return;
    if (!self->drain()) {
      self->ended = true;
      self->close();
      return;
    }
    if (self->rewait) self->waitRead();
  }
};

std::shared_ptr<Waiter> NewWaiter(Loop& loop) {
  auto p = std::make_shared<Waiter>(loop, MakePair());
  char byte;
  EXPECT_EQ(::recv(p->fd, &byte, 1, MSG_DONTWAIT), -1);  // EAGAIN: may wait
  return p;
}

// A waiter whose loop end cannot send (its send buffer is full), waiting
// both for reads and for writes, the write wait begun last unless
// `writeFirst`: neither has cause to wake until the peer speaks or reads.
std::shared_ptr<Waiter> NewWaiterWaitingBothWays(Loop& loop, bool rewait, bool writeFirst = false) {
  auto p = NewWaiter(loop);
  p->rewait = rewait;
  FillSendBuffer(p->fd);
  if (writeFirst) p->waitWrite();
  p->waitRead();
  if (!writeFirst) p->waitWrite();
  return p;
}

// Puts q's loop end under descriptor number `number`, which must be free
// (make q's pair while it is still taken, so that no end of it lands there).
void MoveTo(Waiter& q, int number) {
  ASSERT_FALSE(q.watch.active());
  ASSERT_EQ(::dup3(q.fd, number, O_CLOEXEC), number);
  ::close(q.fd);
  q.fd = number;
}

TEST(LoopTest, WakesOncePerEdgeAndNeverForAnEventAlreadyHandled) {
  Loop loop;
  ASSERT_EQ(loop.error(), 0);
  auto p = NewWaiter(loop);
  p->waitRead();
  // Registering a writable socket reports it writable: no read waiter wakes.
  Settle(loop);
  EXPECT_EQ(p->reads, 0);

  ASSERT_TRUE(WriteAll(p->app, "a"));
  ASSERT_TRUE(RunUntil(loop, [&] { return p->reads >= 1; }));
  // The waiter read to EAGAIN and waits again from inside its callback:
  // the event it was woken by must not wake it a second time.
  Settle(loop);
  EXPECT_EQ(p->reads, 1);
  EXPECT_EQ(p->got, "a");

  // Bytes that the socket's owner takes before the loop hands out their
  // event leave nothing to report.
  ASSERT_TRUE(WriteAll(p->app, "b"));
  char byte = 0;
  ASSERT_EQ(::recv(p->fd, &byte, 1, 0), 1);
  Settle(loop);
  EXPECT_EQ(p->reads, 1);

  ASSERT_TRUE(WriteAll(p->app, "c"));
  ASSERT_TRUE(RunUntil(loop, [&] { return p->reads >= 2; }));
  Settle(loop);
  EXPECT_EQ(p->reads, 2);
  EXPECT_EQ(p->got, "ac");
  EXPECT_EQ(p->empty, 0);
}

TEST(LoopTest, AWaitBegunAfterEagainGetsTheNextEdgeWhenEverItCame) {
  // Bytes that come between the EAGAIN and the wait, on a socket not yet
  // registered and on one registered by an earlier wait; and bytes that
  // come while nobody waits, read before the next wait.
  struct Case {
    const char* name;
    bool registeredBefore;
    bool edgeWhileIdle;
  };
  for (const Case& c : {Case{"first wait", false, false}, Case{"later wait", true, false},
                        Case{"edge while idle", true, true}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto p = NewWaiter(loop);
    p->rewait = false;
    if (c.registeredBefore) {
      p->waitRead();
      ASSERT_TRUE(WriteAll(p->app, "1"));
      ASSERT_TRUE(RunUntil(loop, [&] { return p->reads == 1; }));
    }
    if (c.edgeWhileIdle) {
      ASSERT_TRUE(WriteAll(p->app, "2"));
      Settle(loop);  // its event finds no wait
      ASSERT_TRUE(p->drain());
    }
    int before = p->reads;
    ASSERT_TRUE(WriteAll(p->app, "3"));
    p->waitRead();
    ASSERT_TRUE(RunUntil(loop, [&] { return p->reads == before + 1; }));
    EXPECT_EQ(p->got.back(), '3');
    ASSERT_TRUE(WriteAll(p->app, "4"));
    p->waitRead();
    ASSERT_TRUE(RunUntil(loop, [&] { return p->reads == before + 2; }));
    EXPECT_EQ(p->got.back(), '4');
    EXPECT_EQ(p->empty, 0);
  }
}

TEST(LoopTest, ReadinessThatFindsNoWaitIsKeptUntilEagain) {
  // An event that comes while nobody waits is kept for the socket: a wait
  // that starts without having tried is woken at once, in the same turn,
  // by the bytes that are there, however it came to wait. An EAGAIN since
  // forgets it, so that a wait after EAGAIN sleeps until new bytes come.
  struct Case {
    const char* name;
    bool eagainFirst;    // the owner reads to EAGAIN before it waits
    int wakesExpected;   // at once, with nothing new sent
  };
  for (Case c : {Case{"wait without trying", false, 1}, Case{"wait after EAGAIN", true, 0}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto p = NewWaiter(loop);
    p->rewait = false;
    p->waitRead();  // registered; the first event is handed to it
    ASSERT_TRUE(WriteAll(p->app, "1"));
    ASSERT_TRUE(RunUntil(loop, [&] { return p->reads == 1; }));
    ASSERT_TRUE(WriteAll(p->app, "2"));
    Settle(loop);  // its event finds no wait
    ASSERT_EQ(p->reads, 1);
    if (c.eagainFirst) {
      ASSERT_TRUE(p->drain());
    }
    p->waitRead();
    loop.runOnce(0ms);  // one turn: the wake comes in it or not at all
    EXPECT_EQ(p->reads, 1 + c.wakesExpected);
    Settle(loop);
    EXPECT_EQ(p->reads, 1 + c.wakesExpected);
    EXPECT_EQ(p->got, "12");
    EXPECT_EQ(p->empty, 0);
    // Either way the next bytes wake it once.
    ASSERT_TRUE(WriteAll(p->app, "3"));
    if (!p->rd.pending()) p->waitRead();
    ASSERT_TRUE(RunUntil(loop, [&] { return p->got == "123"; }));
  }
}

TEST(LoopTest, AWakeReachesPendingReadersOnlyAndTellsNothingOfAnEnd) {
  // A layer that took its socket's bytes wakes the socket's readers; it
  // leaves nothing behind for a reader that was not waiting, since a
  // reader tries before it waits.
  Loop loop;
  auto p = NewWaiterWaitingBothWays(loop, /*rewait=*/false);
  Settle(loop);
  bool hides = false;
  p->onRead = [&](Waiter& w) { hides = w.rd.mayHideEnd(); };
  p->watch.wake(Readiness::Read);
  EXPECT_EQ(p->reads, 0);  // never from inside the call
  Settle(loop);
  EXPECT_EQ(p->reads, 1);
  EXPECT_EQ(p->writes, 0);  // the writer is not woken
  EXPECT_TRUE(hides);       // no event said what came
  EXPECT_EQ(p->empty, 1);   // the socket itself had nothing

  p->watch.wake(Readiness::Read);  // nobody reads now
  p->waitRead();
  Settle(loop);
  EXPECT_EQ(p->reads, 1);
}

TEST(LoopTest, ReadAndWriteWaitsOnOneSocketWakeEachForItsOwnReadiness) {
  Loop loop;
  auto p = NewWaiterWaitingBothWays(loop, /*rewait=*/false, /*writeFirst=*/true);
  Settle(loop);
  EXPECT_EQ(p->writes, 0);
  EXPECT_EQ(p->reads, 0);

  // The peer takes everything: room to write, nothing to read.
  std::string sink(1 << 20, '\0');
  ASSERT_TRUE(RunUntil(loop, [&] {
    ::recv(p->app, sink.data(), sink.size(), MSG_DONTWAIT);
    return p->writes == 1;
  }));
  EXPECT_EQ(p->reads, 0);
  ASSERT_TRUE(WriteAll(p->app, "r"));
  ASSERT_TRUE(RunUntil(loop, [&] { return p->reads == 1; }));
  EXPECT_EQ(p->writes, 1);
  EXPECT_EQ(p->got, "r");
}

TEST(LoopTest, APeerThatResetsWakesBothWaits) {
  Loop loop;
  // The newest wait hears first: the writer, before the reader sees the
  // reset and closes the socket.
  auto p = NewWaiterWaitingBothWays(loop, /*rewait=*/false);
  Settle(loop);
  linger hard{1, 0};
  ::setsockopt(p->app, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(std::exchange(p->app, -1));
  ASSERT_TRUE(RunUntil(loop, [&] { return p->reads == 1 && p->writes == 1; }));
  EXPECT_TRUE(p->ended);
}

TEST(LoopTest, AWakeUpTellsWhetherAnEndMayHideBehindTheBytes) {
  // Bytes alone: a short read takes everything. Bytes with the peer's end
  // (or a reset) in one event: the end is only found by reading on.
  struct Case {
    const char* name;
    bool end;
    bool reset;
  };
  for (Case c : {Case{"bytes", false, false}, Case{"bytes and end", true, false},
                 Case{"reset", false, true}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto p = NewWaiter(loop);
    p->rewait = false;
    bool hides = false;
    p->onRead = [&](Waiter& w) { hides = w.rd.mayHideEnd(); };
    p->waitRead();
    Settle(loop);
    EXPECT_TRUE(p->rd.mayHideEnd());  // nothing known yet
    ASSERT_TRUE(WriteAll(p->app, "x"));
    if (c.end) ::shutdown(p->app, SHUT_WR);
    if (c.reset) {
      linger hard{1, 0};
      ::setsockopt(p->app, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(std::exchange(p->app, -1));
    }
    // Both reach the socket before the loop looks.
    auto deadline = Clock::now() + 10s;
    for (;;) {
      tcp_info info{};
      socklen_t len = sizeof info;
      ::getsockopt(p->fd, IPPROTO_TCP, TCP_INFO, &info, &len);
      int want = c.reset ? TCP_CLOSE : c.end ? TCP_CLOSE_WAIT : TCP_ESTABLISHED;
      int queued = 0;
      ::ioctl(p->fd, FIONREAD, &queued);
      if (info.tcpi_state == want && (c.reset || queued == 1)) break;
      ASSERT_LT(Clock::now(), deadline);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(RunUntil(loop, [&] { return p->reads == 1; }));
    EXPECT_EQ(hides, c.end || c.reset);
  }
}

TEST(LoopTest, ClosingEndsItsWaitsFromTheLoopAndFreesTheNumberForAnotherSocket) {
  Loop loop;
  auto p = NewWaiterWaitingBothWays(loop, /*rewait=*/true);
  int number = p->fd;
  std::weak_ptr<Waiter> gone = p;
  EXPECT_EQ(loop.registered(), 1u);
  auto q = std::make_shared<Waiter>(loop, MakePair());

  p->close();
  EXPECT_EQ(p->aborted, 0);  // not from inside the close
  EXPECT_EQ(loop.registered(), 0u);
  auto* raw = p.get();
  p.reset();  // the pending waits hold it
  ASSERT_FALSE(gone.expired());
  ASSERT_TRUE(RunUntil(loop, [&] { return raw->aborted == 2; }));
  EXPECT_EQ(raw->reads + raw->writes, 0);
  Settle(loop);
  EXPECT_TRUE(gone.expired());

  // Another socket under the same number is registered anew and works.
  MoveTo(*q, number);
  q->rewait = false;
  q->waitRead();
  ASSERT_TRUE(WriteAll(q->app, "z"));
  ASSERT_TRUE(RunUntil(loop, [&] { return q->reads == 1; }));
  EXPECT_EQ(q->got, "z");
}

TEST(LoopTest, CancelEndsOneWaitFromTheLoopAndLeavesTheOtherWaiting) {
  Loop loop;
  auto p = NewWaiterWaitingBothWays(loop, /*rewait=*/false);
  loop.cancel(p->wr);
  EXPECT_EQ(p->aborted, 0);
  EXPECT_TRUE(p->wr.pending());  // until its callback has run
  ASSERT_TRUE(RunUntil(loop, [&] { return p->aborted == 1; }));
  EXPECT_FALSE(p->wr.pending());
  loop.cancel(p->wr);  // no longer pending: nothing
  Settle(loop);
  EXPECT_EQ(p->aborted, 1);
  ASSERT_TRUE(WriteAll(p->app, "k"));
  ASSERT_TRUE(RunUntil(loop, [&] { return p->reads == 1; }));
  EXPECT_EQ(p->got, "k");
  EXPECT_EQ(p->writes, 0);
}

TEST(LoopTest, AnEventOfAClosedSocketNeverReachesTheSocketThatTookItsNumber) {
  // Both sockets have bytes, so one turn of the loop takes both events. The
  // first one woken closes the other and puts a silent socket under its
  // number, waiting for reads: the other's event, already taken, is stale.
  Loop loop;
  std::shared_ptr<Waiter> s[2] = {NewWaiter(loop), NewWaiter(loop)};
  std::shared_ptr<Waiter> silent;
  for (int i = 0; i < 2; ++i) {
    s[i]->rewait = false;
    s[i]->onRead = [&, i](Waiter&) {
      Waiter& other = *s[1 - i];
      if (silent || other.fd < 0) return;
      int number = other.fd;
      silent = std::make_shared<Waiter>(loop, MakePair());
      other.close();
      MoveTo(*silent, number);
      silent->rewait = false;
      silent->waitRead();
    };
    s[i]->waitRead();
  }
  Settle(loop);
  ASSERT_TRUE(WriteAll(s[0]->app, "x"));
  ASSERT_TRUE(WriteAll(s[1]->app, "y"));
  ASSERT_TRUE(RunUntil(loop, [&] { return s[0]->reads + s[1]->reads == 1 && silent; }));
  ASSERT_TRUE(RunUntil(loop, [&] { return s[0]->aborted + s[1]->aborted == 1; }));
  Settle(loop);
  EXPECT_EQ(silent->reads, 0);
  EXPECT_EQ(silent->empty, 0);
  EXPECT_EQ(s[0]->reads + s[1]->reads, 1);
  // It still hears its own bytes.
  ASSERT_TRUE(WriteAll(silent->app, "s"));
  ASSERT_TRUE(RunUntil(loop, [&] { return silent->reads == 1; }));
  EXPECT_EQ(silent->got, "s");
}

TEST(LoopTest, ManyConnectionsOnOneLoopEachGetTheirOwnBytesAndEnds) {
  // More sockets with bytes than the loop takes events per turn.
  constexpr int kConns = 200;
  Loop loop;
  std::vector<std::shared_ptr<Waiter>> all;
  for (int i = 0; i < kConns; ++i) {
    all.push_back(NewWaiter(loop));
    all.back()->echo = true;
    all.back()->waitRead();
  }
  Settle(loop);
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(WriteAll(all[i]->app, "m" + std::to_string(i)));
  ASSERT_TRUE(RunUntil(loop, [&] {
    for (auto& p : all) {
      if (p->reads == 0) return false;
    }
    return true;
  }));
  for (int i = 0; i < kConns; ++i) {
    std::string want = "m" + std::to_string(i);
    EXPECT_EQ(all[i]->got, want);
    EXPECT_EQ(all[i]->reads, 1);
    char buf[16];
    ASSERT_EQ(::recv(all[i]->app, buf, sizeof buf, 0), static_cast<ssize_t>(want.size()));
    EXPECT_EQ(std::string(buf, want.size()), want);
  }
  // Every other peer ends its stream: those sockets close, the rest stay.
  for (int i = 0; i < kConns; i += 2) ::shutdown(all[i]->app, SHUT_WR);
  ASSERT_TRUE(RunUntil(loop, [&] { return loop.registered() == kConns / 2; }));
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(all[i]->ended, i % 2 == 0) << i;
    if (i % 2 == 0) {
      EXPECT_TRUE(EndedWith(ReadAll(all[i]->app), "")) << i;
    }
  }
  EXPECT_EQ(all[1]->empty, 0);
}

TEST(LoopTest, ADescriptorTheKernelWillNotWatchFailsItsWaitFromTheLoop) {
  Loop loop;
  // A regular file cannot be watched (EPERM); a bad number neither.
  int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct Case {
    int fd;
    int err;
  };
  for (Case c : {Case{file, EPERM}, Case{-1, EBADF}}) {
    int got = -1;
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> gone = owner;
    ReadyWait op{[](void* ctx, int, int err) { *static_cast<int*>(ctx) = err; }, &got, 0};
    Watch w;
    loop.wait(w, c.fd, Readiness::Read, op, std::move(owner));
    EXPECT_EQ(got, -1);  // not from inside the wait
    EXPECT_FALSE(w.active());
    ASSERT_TRUE(RunUntil(loop, [&] { return got != -1; }));
    EXPECT_EQ(got, c.err);
    EXPECT_TRUE(gone.expired());
    EXPECT_FALSE(op.pending());
  }
  ::close(file);
  EXPECT_EQ(loop.registered(), 0u);
}

// Timers that note the order they fired in.
struct Fired {
  std::vector<int> order;
  static void note(void* ctx, int tag) { static_cast<Fired*>(ctx)->order.push_back(tag); }
};

TEST(LoopTest, TimersFireInTimeOrderThenArmingOrderAndNotBefore) {
  Loop loop;
  Fired f;
  auto base = Clock::now() + 30ms;
  std::vector<std::unique_ptr<Timer>> ts;
  // Tags by expected firing order: times given out of order, two equal.
  struct Arm {
    int tag;
    Clock::duration after;
  };
  for (Arm a : {Arm{4, 40ms}, Arm{1, 0ms}, Arm{5, 60ms}, Arm{2, 10ms}, Arm{3, 10ms}}) {
    ts.push_back(std::make_unique<Timer>(&Fired::note, &f, a.tag));
    ts.back()->arm(loop, base + a.after);
  }
  EXPECT_EQ(loop.timers(), 5u);
  ASSERT_TRUE(RunUntil(loop, [&] {
    // None fires before its time.
    for (auto& t : ts) {
      if (!t->armed()) {
        EXPECT_GE(loop.now(), t->expiry());
      }
    }
    return f.order.size() == 5;
  }));
  EXPECT_EQ(f.order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(loop.timers(), 0u);
}

TEST(LoopTest, TimersCancelAndMoveEarlierOrLater) {
  Loop loop;
  Fired f;
  auto now = Clock::now();
  Timer cancelled(&Fired::note, &f, 1), later(&Fired::note, &f, 2), earlier(&Fired::note, &f, 3),
      gone(&Fired::note, &f, 4), past(&Fired::note, &f, 5);
  cancelled.arm(loop, now + 10ms);
  later.arm(loop, now + 10ms);
  earlier.arm(loop, now + 1h);
  {
    Timer dropped(&Fired::note, &f, 6);
    dropped.arm(loop, now);
  }  // destroyed while armed: disarmed
  gone.arm(loop, now + 20ms);
  cancelled.cancel();
  EXPECT_FALSE(cancelled.armed());
  cancelled.cancel();  // twice: nothing
  // Later, several times, as a deadline pushed back on every byte.
  for (int i = 1; i <= 5; ++i) later.arm(loop, now + 40ms + i * 10ms);
  EXPECT_EQ(later.expiry(), now + 90ms);
  earlier.arm(loop, now + 30ms);
  // Already passed: on the next turn, not from inside arm.
  past.arm(loop, now - 1s);
  EXPECT_TRUE(f.order.empty());
  gone.cancel();
  gone.arm(loop, now + 60ms);  // re-armed after a cancel

  ASSERT_TRUE(RunUntil(loop, [&] { return f.order.size() == 4; }));
  EXPECT_EQ(f.order, (std::vector<int>{5, 3, 4, 2}));
  EXPECT_GE(loop.now(), now + 90ms);
  Settle(loop);
  EXPECT_EQ(f.order.size(), 4u);
  EXPECT_EQ(loop.timers(), 0u);
}

TEST(LoopTest, TimerCallbacksMayArmAndCancelOthersAndThemselves) {
  Loop loop;
  struct Chain {
    Loop& loop;
    Timer self{&Chain::fire, this, 0};
    Timer victim{&Chain::fire, this, 1};
    int selfRuns = 0, victimRuns = 0;
    static void fire(void* ctx, int tag) {
      auto* c = static_cast<Chain*>(ctx);
      if (tag == 1) {
        ++c->victimRuns;
        return;
      }
      // Due at the same time as the victim, and first: cancels it, then
      // re-arms itself for a time already passed, which must wait for the
      // next turn instead of spinning in this one.
      c->victim.cancel();
      if (++c->selfRuns < 3) c->self.arm(c->loop, Clock::now() - 1s);
    }
  } c{loop};
  auto at = Clock::now();
  c.self.arm(loop, at);
  c.victim.arm(loop, at);
  loop.runOnce(0ms);
  EXPECT_EQ(c.selfRuns, 1);
  ASSERT_TRUE(RunUntil(loop, [&] { return c.selfRuns == 3; }));
  Settle(loop);
  EXPECT_EQ(c.victimRuns, 0);
  EXPECT_EQ(loop.timers(), 0u);
}

TEST(LoopTest, ATimerFiresWhileSocketsWaitAndTheyStillHearTheirBytes) {
  Loop loop;
  auto p = NewWaiter(loop);
  p->waitRead();
  Fired f;
  Timer t(&Fired::note, &f, 7);
  t.arm(loop, Clock::now() + 20ms);
  // Nothing comes on the socket: the loop wakes for the timer alone.
  ASSERT_TRUE(RunUntil(loop, [&] { return !f.order.empty(); }));
  EXPECT_EQ(p->reads, 0);
  EXPECT_TRUE(p->rd.pending());
  ASSERT_TRUE(WriteAll(p->app, "after"));
  ASSERT_TRUE(RunUntil(loop, [&] { return p->reads == 1; }));
  EXPECT_EQ(p->got, "after");
  EXPECT_EQ(f.order, std::vector<int>{7});
}

TEST(LoopTest, ATurnSleepsUntilTheNearestTimerWhenNothingElseHappens) {
  Loop loop;
  Fired f;
  Timer t(&Fired::note, &f, 1);
  auto at = Clock::now() + 50ms;
  t.arm(loop, at);
  // With no limit of its own the turn ends when the timer is due; a turn
  // that woke early (a timer pushed back) would come back with nothing.
  while (f.order.empty()) ASSERT_TRUE(loop.runOnce());
  EXPECT_GE(Clock::now(), at);
}

TEST(LoopTest, PostedWorkRunsOnTheNextTurnInOrder) {
  Loop loop;
  std::vector<int> ran;
  loop.post([&] {
    ran.push_back(1);
    loop.post([&] { ran.push_back(3); });  // the turn after
  });
  loop.post([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  loop.runOnce();  // posted work means no sleeping
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  loop.runOnce();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(LoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopThreadAndStopEndsRun) {
  Loop loop;
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<int> posted{0};
  int ran = 0;  // the loop's thread only
  std::vector<int> lastSeen(kThreads, -1);
  bool inOrder = true;
  std::thread::id loopThread;
  bool wrongThread = false;
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    loop.run();
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.postFromAnyThread([&, t, i] {
          if (std::this_thread::get_id() != loopThread) wrongThread = true;
          if (lastSeen[t] != i - 1) inOrder = false;
          lastSeen[t] = i;
          ++ran;
          if (ran == kThreads * kEach) loop.stop();
        });
        ++posted;
      }
    });
  }
  for (auto& p : posters) p.join();
  // run() returns once the last task stopped it; a loop that sleeps through
  // the posts is stopped after 10 s instead of hanging the test.
  std::atomic<bool> finished{false};
  bool late = false;
  std::thread watchdog([&] {
    auto deadline = Clock::now() + 10s;
    while (!finished && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!finished) {
      late = true;
      loop.stop();
    }
  });
  runner.join();
  finished = true;
  watchdog.join();
  EXPECT_FALSE(late);
  EXPECT_EQ(posted.load(), kThreads * kEach);
  EXPECT_EQ(ran, kThreads * kEach);
  EXPECT_TRUE(inOrder);
  EXPECT_FALSE(wrongThread);

  // stop() from another thread wakes a loop that sleeps with nothing to do.
  std::thread sleeper([&] { loop.run(); });
  std::this_thread::sleep_for(20ms);
  loop.stop();
  sleeper.join();
}

TEST(LoopTest, WorkFromAnotherThreadRunsBeforeTheSocketEventsThatCameWithIt) {
  // A reload posts new settings and says it is done; a client that comes
  // right after must get them, even when the worker wakes for both at once.
  Loop loop;
  auto p = NewWaiter(loop);
  p->waitRead();
  Settle(loop);
  std::vector<std::string> order;
  p->onRead = [&](Waiter&) { order.push_back("socket"); };
  std::thread([&] { loop.postFromAnyThread([&] { order.push_back("posted"); }); }).join();
  ASSERT_TRUE(WriteAll(p->app, "c"));
  ASSERT_TRUE(RunUntil(loop, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "socket"}));
}

TEST(LoopTest, LevelWatchReportsWhileReadableAndStopsWhenAskedTo) {
  Loop loop;
  Pair p = MakePair();
  struct Seen {
    int reads = 0, writes = 0;
  } seen;
  FdWatch w([](void* ctx, int, bool r, bool wr) {
              auto* s = static_cast<Seen*>(ctx);
              s->reads += r;
              s->writes += wr;
            },
            &seen);
  ASSERT_EQ(w.set(loop, p.loopEnd, true, false), 0);
  EXPECT_EQ(loop.registered(), 1u);
  Settle(loop);
  EXPECT_EQ(seen.reads, 0);
  ASSERT_TRUE(WriteAll(p.app, "q"));
  // Unread bytes: told on every turn, unlike an edge-triggered wait.
  ASSERT_TRUE(RunUntil(loop, [&] { return seen.reads >= 3; }));
  EXPECT_EQ(seen.writes, 0);
  ASSERT_EQ(w.set(loop, p.loopEnd, false, true), 0);  // now writability only
  ASSERT_TRUE(RunUntil(loop, [&] { return seen.writes >= 1; }));
  w.set(loop, p.loopEnd, false, false);
  EXPECT_EQ(loop.registered(), 0u);
  int before = seen.reads + seen.writes;
  Settle(loop);
  EXPECT_EQ(seen.reads + seen.writes, before);
  ::close(p.loopEnd);
  ::close(p.app);
}

TEST(LoopTest, EndingTheLoopLetsGoOfWaitersPostsAndTimers) {
  std::weak_ptr<Waiter> waiter;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> taskGone = token;
  Fired f;
  Timer outlives(&Fired::note, &f, 1);
  {
    Loop loop;
    auto p = NewWaiter(loop);
    p->waitRead();
    waiter = p;
    p.reset();
    loop.post([token = std::move(token)] {});
    outlives.arm(loop, Clock::now() + 1h);
  }
  EXPECT_TRUE(waiter.expired());
  EXPECT_TRUE(taskGone.expired());
  EXPECT_FALSE(outlives.armed());
  EXPECT_TRUE(f.order.empty());
}

}  // namespace
}  // namespace ferrowire::net
