#include "net/ready_wait.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/conn.h"
#include "net/loopback.h"

namespace ferrowire::net {
namespace {

using testing::MakePair;
using testing::ReadAll;
using testing::WriteAll;
using Clock = std::chrono::steady_clock;

// Runs the worker's loop on the test's thread until `done` holds or 10 s
// have passed; true when it holds.
bool RunUntil(Worker& w, const std::function<bool()>& done) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (w.io.stopped()) w.io.restart();
    w.io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Hands out everything the loop can deliver now, without blocking.
void Settle(Worker& w) {
  for (int i = 0; i < 8; ++i) {
    if (w.io.stopped()) w.io.restart();
    w.io.poll();
  }
}

// A socket of the worker with a waiter that counts its wake-ups, reads what
// came and, like the relay, waits again once the socket says EAGAIN.
struct Waiter : std::enable_shared_from_this<Waiter> {
  Worker& w;
  Conn conn;
  int app = -1;  // the test's end
  ReadyWait rd{&Waiter::onReady, this, 0};
  ReadyWait wr{&Waiter::onReady, this, 1};
  int reads = 0, writes = 0, aborted = 0, empty = 0;
  bool rewait = true;  // wait again after reading to EAGAIN
  bool echo = false;   // send back what came
  bool ended = false;  // the peer's end of stream was read
  std::string got;
  std::function<void(Waiter&)> onRead;  // runs before the reading

  Waiter(Worker& wk, testing::TcpPair p) : w(wk), conn(std::move(p.relay)), app(p.app) {
    asio::error_code ignored;
    conn.sock.non_blocking(true, ignored);
  }
  ~Waiter() {
    if (app >= 0) ::close(app);
  }

  void waitRead() { WaitReady(w.ready, conn, Readiness::Read, rd, shared_from_this()); }
  void waitWrite() { WaitReady(w.ready, conn, Readiness::Write, wr, shared_from_this()); }

  // Reads until EAGAIN; false at end of stream or error.
  bool drain() {
    char buf[4096];
    bool any = false;
    for (;;) {
      IoResult r = RecvPlain(conn.fd(), buf);
      if (r.status == Io::Done) {
        got.append(buf, r.bytes);
        any = true;
        if (echo) WriteAll(conn.fd(), std::string(buf, r.bytes));
        continue;
      }
      if (!any && r.status == Io::WantRead) ++empty;
      return r.status == Io::WantRead;
    }
  }

  static void onReady(void* ctx, int tag, const asio::error_code& ec) {
    auto* self = static_cast<Waiter*>(ctx);
    if (ec) {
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
    if (!self->conn.sock.is_open()) return;
    if (!self->drain()) {
      self->ended = true;
      CloseConn(self->conn);
      return;
    }
    if (self->rewait) self->waitRead();
  }
};

std::shared_ptr<Waiter> NewWaiter(Worker& w) {
  auto p = std::make_shared<Waiter>(w, MakePair(w));
  char byte;
  EXPECT_EQ(::recv(p->conn.fd(), &byte, 1, MSG_DONTWAIT), -1);  // EAGAIN: may wait
  return p;
}

// Puts q's worker end under descriptor number `number`, which must be free
// (make q's pair while it is still taken, so that no end of it lands there).
void MoveTo(Waiter& q, int number) {
  int fd = q.conn.sock.release();
  ASSERT_EQ(::dup3(fd, number, O_CLOEXEC), number);
  ::close(fd);
  q.conn.sock.assign(asio::ip::tcp::v4(), number);
  q.conn.sock.non_blocking(true);
}

// Fills the worker end's sending side until it says EAGAIN.
void FillSendBuffer(int fd) {
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string chunk(65536, 'x');
  while (SendPlain(fd, chunk).status == Io::Done) {
  }
}

TEST(ReadyWaitTest, WakesOncePerEdgeAndNeverForAnEventAlreadyHandled) {
  Worker w;
  auto p = NewWaiter(w);
  p->waitRead();
  // Registering a writable socket reports it writable: no read waiter wakes.
  Settle(w);
  EXPECT_EQ(p->reads, 0);

  ASSERT_TRUE(WriteAll(p->app, "a"));
  ASSERT_TRUE(RunUntil(w, [&] { return p->reads >= 1; }));
  // The waiter read to EAGAIN and waits again from inside its callback:
  // the event it was woken by must not wake it a second time.
  Settle(w);
  EXPECT_EQ(p->reads, 1);
  EXPECT_EQ(p->got, "a");

  // Bytes that the socket's owner takes before the loop hands out their
  // event leave nothing to report.
  ASSERT_TRUE(WriteAll(p->app, "b"));
  char byte = 0;
  ASSERT_EQ(::recv(p->conn.fd(), &byte, 1, 0), 1);
  Settle(w);
  EXPECT_EQ(p->reads, 1);

  ASSERT_TRUE(WriteAll(p->app, "c"));
  ASSERT_TRUE(RunUntil(w, [&] { return p->reads >= 2; }));
  Settle(w);
  EXPECT_EQ(p->reads, 2);
  EXPECT_EQ(p->got, "ac");
  EXPECT_EQ(p->empty, 0);
}

TEST(ReadyWaitTest, AWaitBegunAfterEagainGetsTheNextEdgeWhenEverItCame) {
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
    Worker w;
    auto p = NewWaiter(w);
    p->rewait = false;
    if (c.registeredBefore) {
      p->waitRead();
      ASSERT_TRUE(WriteAll(p->app, "1"));
      ASSERT_TRUE(RunUntil(w, [&] { return p->reads == 1; }));
    }
    if (c.edgeWhileIdle) {
      ASSERT_TRUE(WriteAll(p->app, "2"));
      Settle(w);  // its event finds no wait
      ASSERT_TRUE(p->drain());
    }
    int before = p->reads;
    ASSERT_TRUE(WriteAll(p->app, "3"));
    p->waitRead();
    ASSERT_TRUE(RunUntil(w, [&] { return p->reads == before + 1; }));
    EXPECT_EQ(p->got.back(), '3');
    ASSERT_TRUE(WriteAll(p->app, "4"));
    p->waitRead();
    ASSERT_TRUE(RunUntil(w, [&] { return p->reads == before + 2; }));
    EXPECT_EQ(p->got.back(), '4');
    EXPECT_EQ(p->empty, 0);
  }
}

TEST(ReadyWaitTest, ReadAndWriteWaitsOnOneSocketWakeEachForItsOwnReadiness) {
  Worker w;
  auto p = NewWaiter(w);
  p->rewait = false;
  FillSendBuffer(p->conn.fd());
  p->waitWrite();
  p->waitRead();
  Settle(w);
  EXPECT_EQ(p->writes, 0);
  EXPECT_EQ(p->reads, 0);

  // The peer takes everything: room to write, nothing to read.
  std::string sink(1 << 20, '\0');
  ASSERT_TRUE(RunUntil(w, [&] {
    ::recv(p->app, sink.data(), sink.size(), MSG_DONTWAIT);
    return p->writes == 1;
  }));
  EXPECT_EQ(p->reads, 0);
  ASSERT_TRUE(WriteAll(p->app, "r"));
  ASSERT_TRUE(RunUntil(w, [&] { return p->reads == 1; }));
  EXPECT_EQ(p->writes, 1);
  EXPECT_EQ(p->got, "r");
}

TEST(ReadyWaitTest, ClosingEndsItsWaitsFromTheLoopAndFreesTheNumberForAnotherSocket) {
  Worker w;
  auto p = NewWaiter(w);
  FillSendBuffer(p->conn.fd());
  p->waitRead();
  p->waitWrite();
  int number = p->conn.fd();
  std::weak_ptr<Waiter> gone = p;
  EXPECT_EQ(w.ready.registered(), 1u);
  auto q = std::make_shared<Waiter>(w, MakePair(w));

  CloseConn(p->conn);
  EXPECT_EQ(p->aborted, 0);  // not from inside the close
  EXPECT_EQ(w.ready.registered(), 0u);
  auto* raw = p.get();
  p.reset();  // the pending waits hold it
  ASSERT_FALSE(gone.expired());
  ASSERT_TRUE(RunUntil(w, [&] { return raw->aborted == 2; }));
  EXPECT_EQ(raw->reads + raw->writes, 0);
  Settle(w);
  EXPECT_TRUE(gone.expired());

  // Another socket under the same number is registered anew and works.
  MoveTo(*q, number);
  q->rewait = false;
  q->waitRead();
  ASSERT_TRUE(WriteAll(q->app, "z"));
  ASSERT_TRUE(RunUntil(w, [&] { return q->reads == 1; }));
  EXPECT_EQ(q->got, "z");
}

TEST(ReadyWaitTest, AnEventOfAClosedSocketNeverReachesTheSocketThatTookItsNumber) {
  // Both sockets have bytes, so one turn of the loop takes both events. The
  // first one woken closes the other and puts a silent socket under its
  // number, waiting for reads: the other's event, already taken, is stale.
  Worker w;
  std::shared_ptr<Waiter> s[2] = {NewWaiter(w), NewWaiter(w)};
  std::shared_ptr<Waiter> silent;
  for (int i = 0; i < 2; ++i) {
    s[i]->rewait = false;
    s[i]->onRead = [&, i](Waiter&) {
      Waiter& other = *s[1 - i];
      if (silent || !other.conn.sock.is_open()) return;
      int number = other.conn.fd();
      silent = std::make_shared<Waiter>(w, MakePair(w));
      CloseConn(other.conn);
      MoveTo(*silent, number);
      silent->rewait = false;
      silent->waitRead();
    };
    s[i]->waitRead();
  }
  Settle(w);
  ASSERT_TRUE(WriteAll(s[0]->app, "x"));
  ASSERT_TRUE(WriteAll(s[1]->app, "y"));
  ASSERT_TRUE(RunUntil(w, [&] { return s[0]->reads + s[1]->reads == 1 && silent; }));
  ASSERT_TRUE(RunUntil(w, [&] { return s[0]->aborted + s[1]->aborted == 1; }));
  Settle(w);
  EXPECT_EQ(silent->reads, 0);
  EXPECT_EQ(silent->empty, 0);
  EXPECT_EQ(s[0]->reads + s[1]->reads, 1);
  // It still hears its own bytes.
  ASSERT_TRUE(WriteAll(silent->app, "s"));
  ASSERT_TRUE(RunUntil(w, [&] { return silent->reads == 1; }));
  EXPECT_EQ(silent->got, "s");
}

TEST(ReadyWaitTest, ManyConnectionsOnOneWorkerEachGetTheirOwnBytesAndEnds) {
  // More sockets with bytes than the loop takes events per turn.
  constexpr int kConns = 200;
  Worker w;
  std::vector<std::shared_ptr<Waiter>> all;
  for (int i = 0; i < kConns; ++i) {
    all.push_back(NewWaiter(w));
    all.back()->echo = true;
    all.back()->waitRead();
  }
  Settle(w);
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(WriteAll(all[i]->app, "m" + std::to_string(i)));
  ASSERT_TRUE(RunUntil(w, [&] {
    for (auto& p : all) {
      if (p->reads == 0) return false;
    }
    return true;
  }));
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(all[i]->got, "m" + std::to_string(i));
    EXPECT_EQ(all[i]->reads, 1);
    char buf[16];
    std::string want = "m" + std::to_string(i);
    ASSERT_EQ(::recv(all[i]->app, buf, sizeof buf, 0), static_cast<ssize_t>(want.size()));
    EXPECT_EQ(std::string(buf, want.size()), want);
  }
  // Every other peer ends its stream: those sockets close, the rest stay.
  for (int i = 0; i < kConns; i += 2) ::shutdown(all[i]->app, SHUT_WR);
  ASSERT_TRUE(RunUntil(w, [&] { return w.ready.registered() == kConns / 2; }));
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(all[i]->ended, i % 2 == 0) << i;
    if (i % 2 == 0) {
      EXPECT_EQ(ReadAll(all[i]->app), "");
    }
  }
  EXPECT_EQ(all[1]->empty, 0);
}

}  // namespace
}  // namespace ferrowire::net
