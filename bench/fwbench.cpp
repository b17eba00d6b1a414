// fwbench: backend and load generator for measuring TCP relays.
//
//   fwbench backend PORT [--tls CERT.pem KEY.pem]
//       Serves 127.0.0.1:PORT, over TLS with --tls. The first byte a client
//       sends picks the mode: 'E' echoes everything after it, 'S' streams
//       bytes until the client goes away.
//   fwbench load SCENARIO PORT [--seconds S] [--conns N] [--rate R] [--pid PID]
//                [--tls] [--suites TLS_AES_128_GCM_SHA256] [--groups LIST]
//                [--tls-version 1.3|1.2]
//       Runs one scenario against 127.0.0.1:PORT (a relay, or the backend
//       itself for the direct baseline) and prints one JSON line. With
//       --pid, the relay's CPU time over the run is reported as well. With
//       --tls every load connection speaks TLS (a full handshake each, no
//       resumption, no certificate check).
//       Scenarios: bulk (N streams of 'S'), rr (N connections, 64-byte
//       request/response closed loop, or paced at --rate requests/s),
//       connrate (connect, one 64-byte exchange, close, one at a time),
//       hs (N connections at a time, each: connect, TLS handshake when
//       --tls, a 1-byte exchange, close), idle (N connections held open
//       after one exchange; reports the relay's PSS/RSS growth per
//       connection from /proc/PID/smaps_rollup).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link.h"

namespace {

using fwbench::Link;

using Clock = std::chrono::steady_clock;
// Payload of one request in rr and connrate. The backend echoes what it gets, so a reply is
// complete once this many bytes are back.
constexpr size_t kMsg = 64;

[[noreturn]] void die(const char* what) { fwbench::Die(what); }

// The current flags are read first and O_NONBLOCK is added to them, because F_SETFL replaces the
// whole set.
void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void noDelay(int fd) { fwbench::NoDelay(fd); }
sockaddr_in loopback(int port) { return fwbench::Loopback(port); }

// Lifts the soft descriptor limit to the hard one, which a process may do without privileges. Each
// connection costs a descriptor, so a large --conns could otherwise run into the soft limit.
void raiseFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// ---- backend -------------------------------------------------------------

int runBackend(int port) {
  raiseFileLimit();
  int lfd = fwbench::ListenLoopback(port);
  int ep = fwbench::EpollReading(lfd);
  // What the backend remembers per connection: mode stays 0 until the first byte arrives, and out
  // holds echo bytes the kernel has not taken yet.
  struct State {
    char mode = 0;
    std::string out;
  };
  std::unordered_map<int, State> conns;
  // Static because 256 KiB is a lot for the stack. Its content is uniform, so a send may start
  // from the beginning each time.
  static char stream[256 * 1024];
  std::memset(stream, 'x', sizeof stream);
  std::vector<char> buf(256 * 1024);
  std::vector<epoll_event> events(512);
  // Closing the descriptor also takes it out of the epoll set. The erase destroys the State that
  // st refers to, so callers have to go on to the next event at once.
  auto drop = [&](int fd) {
    ::close(fd);
    conns.erase(fd);
  };
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        // One readiness event can stand for several waiting clients. The listening socket is
        // non-blocking, so accept4 fails once the queue is empty and that ends the loop.
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          noDelay(c);
          // The kernel reuses descriptor numbers, so the entry is set to a fresh State before the
          // first event for it can come in.
          conns[c] = State{};
          epoll_event e{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      State& st = conns[fd];
      if (events[i].events & EPOLLOUT) {
        // One send per event is enough: the registration is level-triggered, so epoll reports the
        // socket again while it has room. A partial send needs no bookkeeping because every byte
        // of the stream is the same.
        if (st.mode == 'S') {
          if (::send(fd, stream, sizeof stream, MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
            drop(fd);
            continue;
          }
        } else if (!st.out.empty()) {
          ssize_t w = ::send(fd, st.out.data(), st.out.size(), MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) {
            drop(fd);
            continue;
          }
          if (w > 0) st.out.erase(0, static_cast<size_t>(w));
          // Once the backlog is gone, writability is no longer watched. An idle socket is nearly
          // always writable, and a level-triggered EPOLLOUT would keep waking the loop for
          // nothing.
          if (st.out.empty()) {
            epoll_event e{EPOLLIN, {.fd = fd}};
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
          }
        }
      }
      // Hang-ups and errors go through recv too: it returns 0 or an error for them, and this is
      // where the connection gets dropped. Streaming connections notice a departed client here as
      // well as in send.
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          drop(fd);
          continue;
        }
        // Only EAGAIN is left at this point, so there is nothing to read yet.
        if (r < 0) continue;
        const char* p = buf.data();
        size_t len = static_cast<size_t>(r);
        // The mode byte may share a read with payload. For "Ex", r is 2: mode becomes 'E', p moves
        // on to the 'x' and len drops to 1, so just the 'x' is echoed.
        if (st.mode == 0) {
          st.mode = *p++;
          --len;
          if (st.mode == 'S') {
            epoll_event e{EPOLLIN | EPOLLOUT, {.fd = fd}};
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
          }
        }
        if (st.mode == 'E' && len > 0) {
          // A direct send is allowed only while nothing is queued. With older bytes still in out,
          // the new ones must go behind them or the echo would change order.
          if (st.out.empty()) {
            ssize_t w = ::send(fd, p, len, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN) {
              drop(fd);
              continue;
            }
            // Takes off what the kernel accepted: with len 1000 and w 600, the last 400 bytes are
            // queued below. On EAGAIN w is -1, done is 0 and all of them are queued.
            size_t done = w > 0 ? static_cast<size_t>(w) : 0;
            p += done;
            len -= done;
          }
          if (len > 0) {
            // What is left waits in out, and EPOLLOUT is switched on so that the write branch
            // above drains it.
            st.out.append(p, len);
            epoll_event e{EPOLLIN | EPOLLOUT, {.fd = fd}};
            ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
          }
        }
      }
    }
  }
}

// ---- measurements ----------------------------------------------------------

// The relay's user and system CPU seconds so far (waited-for children
// included).
std::pair<double, double> cpuSplit(int pid) {
  // Without --pid the pid is 0, and both readings of a run come out as zero instead of failing.
  if (pid <= 0) return {0, 0};
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The process name stands in parentheses and may itself hold spaces or ')', so counting fields
  // from the start would go wrong. The last ')' is the reliable end of the name.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return {0, 0};
  // Skips the ')' and the space after it, so the first field read is the state.
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double user = 0, sys = 0;
  // Fields after the name start at 3 (state); utime, stime, cutime, cstime
  // are 14..17.
  for (int i = 3; i <= 17 && in >> field; ++i) {
    if (i == 14 || i == 16) user += std::stod(field);
    if (i == 15 || i == 17) sys += std::stod(field);
  }
  // The kernel counts these times in clock ticks. At 100 ticks per second, 250 ticks become 2.5
  // seconds.
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {user / tick, sys / tick};
}

double cpuSeconds(int pid) {
  auto [user, sys] = cpuSplit(pid);
  return user + sys;
}

// Pss and Rss in bytes from smaps_rollup.
std::pair<long, long> memory(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0, pss = 0, rss = 0;
  std::string unit;
  // Reads word by word. Words other than the two keys, the address range of the first line among
  // them, are simply passed over.
  while (f >> key) {
    // The value is given in kB, hence the factor 1024. A file that can't be opened leaves both
    // results at 0.
    if (key == "Pss:" || key == "Rss:") {
      f >> value >> unit;
      (key == "Pss:" ? pss : rss) = value * 1024;
    }
  }
  return {pss, rss};
}

// Picks the value at rank p without a full sort, and reorders v in doing so. For p 0.50 and five
// samples, k is 2, the third smallest.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  // The cap keeps k inside the vector when p times the size reaches the size, as it does for p =
  // 1.
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Settings of one load run, as the command line leaves them. A rate of 0 means a closed loop, and
// a pid of 0 means the relay is not measured.
struct Options {
  std::string scenario;
  int port = 0;
  double seconds = 2;
  int conns = 1;
  double rate = 0;
  int pid = 0;
  bool tls = false;
  std::string suites = "TLS_AES_128_GCM_SHA256";
  std::string groups;
  std::string tlsVersion = "1.3";
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Prints the result line. The fields argument is pasted in as it is, so it has to be ready-made
// JSON members joined by commas, without braces and without a comma at either end.
void report(const Options& o, const std::string& fields, double cpu, double wall) {
  std::printf("{\"scenario\":\"%s\",\"conns\":%d,\"rate\":%g,\"tls\":%s,%s,\"relay_cpu_s\":%.4f,"
              "\"wall_s\":%.4f}\n",
              o.scenario.c_str(), o.conns, o.rate, o.tls ? "true" : "false", fields.c_str(), cpu,
              wall);
  std::fflush(stdout);
}

void bulk(const Options& o) {
  std::vector<Link> links;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // The mode byte is sent while the socket is still blocking; the switch to non-blocking comes
  // after it, for the receive loop below.
  for (int i = 0; i < o.conns; ++i) {
    Link l = fwbench::DialLink(o.port);
    if (!fwbench::LinkSendAll(l, "S", 1)) die("bulk start");
    nonBlocking(l.fd);
    links.push_back(l);
  }
  for (size_t i = 0; i < links.size(); ++i) {
    // Events carry the index into links rather than the descriptor, so links must not be reordered
    // or shrunk while the loop runs.
    epoll_event e{EPOLLIN, {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, links[i].fd, &e);
  }
  std::vector<char> buf(1 << 20);
  std::vector<epoll_event> events(64);
  // The first CPU reading comes after all links are up, which keeps the cost of connecting and of
  // the TLS handshakes out of the result.
  auto [user0, sys0] = cpuSplit(o.pid);
  auto t0 = Clock::now();
  double bytes = 0;
  while (since(t0) < o.seconds) {
    // The 100 ms timeout brings the loop back to its time check even when no data arrives. The run
    // can therefore last a little over --seconds, which is why the rates use the measured wall
    // time.
    int n = ::epoll_wait(ep, events.data(), 64, 100);
    for (int i = 0; i < n; ++i) {
      Link& l = links[events[i].data.u64];
      // TLS keeps decrypted records of its own: read until it asks for more.
      for (;;) {
        ssize_t r = fwbench::LinkRecv(l, buf.data(), buf.size());
        if (r <= 0) break;
        bytes += static_cast<double>(r);
        // A plain socket gets one read per event. Unread bytes stay in the kernel, level-triggered
        // epoll reports them again, and the other links get their turn.
        if (!l.ssl) break;
      }
    }
  }
  double wall = since(t0);
  auto [user1, sys1] = cpuSplit(o.pid);
  double user = user1 - user0, sys = sys1 - sys0, cpu = user + sys;
  for (Link& l : links) fwbench::LinkClose(l);
  // With no bytes received the divisor is 1, which keeps the per-gigabyte figures finite.
  double gb = bytes > 0 ? bytes / 1e9 : 1;
  char f[240];
  // With 2.5e9 bytes in 2 seconds this gives 10 gbit_s and 1250 mb_s; units are decimal, not
  // powers of two.
  std::snprintf(f, sizeof f,
                "\"gbit_s\":%.3f,\"mb_s\":%.1f,\"cpu_s_per_gb\":%.3f,\"user_s_per_gb\":%.3f,"
                "\"sys_s_per_gb\":%.3f",
                bytes * 8 / wall / 1e9, bytes / wall / 1e6, cpu / gb, user / gb, sys / gb);
  report(o, f, cpu, wall);
}

void rr(const Options& o) {
  // One connection with at most one request in flight: got counts the reply bytes so far, busy is
  // set from issue until the reply is complete, and sent is the time that latency is counted from.
  struct C {
    Link link;
    size_t got = 0;
    bool busy = false;
    Clock::time_point sent;
  };
  std::vector<C> cs;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  char msg[kMsg];
  std::memset(msg, 'q', sizeof msg);
  for (int i = 0; i < o.conns; ++i) {
    Link l = fwbench::DialLink(o.port);
    if (!fwbench::LinkSendAll(l, "E", 1)) die("rr start");
    cs.push_back(C{l, 0, false, {}});
  }
  for (size_t i = 0; i < cs.size(); ++i) {
    nonBlocking(cs[i].link.fd);
    epoll_event e{EPOLLIN, {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].link.fd, &e);
  }
  std::vector<double> lat;
  lat.reserve(1 << 20);
  std::deque<Clock::time_point> backlog;  // paced requests waiting for a free connection
  // Starts a request on an idle connection. It resets got, so calling it with a reply outstanding
  // would mix up two replies. The stamp is the current time in the closed loop and the due time
  // when paced.
  auto issue = [&](C& c, Clock::time_point stamp) {
    c.busy = true;
    c.got = 0;
    c.sent = stamp;
    fwbench::LinkSendAll(c.link, msg, sizeof msg);
  };
  auto [user0, sys0] = cpuSplit(o.pid);
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // A rate of 1000 gives 1 ms between due times. In the closed loop the value is not used.
  auto interval = o.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(1.0 / o.rate))
                             : Clock::duration::zero();
  auto nextSend = t0;
  // The closed loop needs one request per connection to get going; after that, each finished reply
  // issues the next.
  if (o.rate <= 0) {
    for (C& c : cs) issue(c, Clock::now());
  }
  std::vector<epoll_event> events(256);
  char buf[4096];
  long done = 0;
  while (Clock::now() < end) {
    int timeout = 100;
    if (o.rate > 0) {
      auto now = Clock::now();
      // Queues a request for each due time that has passed, with that time as its stamp. If the
      // loop is held up for 3 ms at 1000 requests/s, about three are queued, and their latency
      // includes the time they waited, so a slow relay can't hide its delay by slowing the load.
      while (nextSend <= now) {
        backlog.push_back(nextSend);
        nextSend += interval;
      }
      // Idle connections take the oldest due times first. What finds no idle connection stays
      // queued for the next round.
      for (C& c : cs) {
        if (backlog.empty()) break;
        if (!c.busy) {
          issue(c, backlog.front());
          backlog.pop_front();
        }
      }
      timeout = 0;  // busy-poll keeps the pacing exact; the load has its own core
    }
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      C& c = cs[events[i].data.u64];
      // A reply may come in two records; TLS may hold the second already.
      for (;;) {
        ssize_t r = fwbench::LinkRecv(c.link, buf, sizeof buf);
        if (r <= 0) break;
        c.got += static_cast<size_t>(r);
        // A plain socket with a partial reply waits for the next event. A TLS link reads on until
        // the reply is whole or LinkRecv has nothing more.
        if (!c.link.ssl && c.got < kMsg) break;
        if (c.got >= kMsg) break;
      }
      if (c.busy && c.got >= kMsg) {
        auto now = Clock::now();
        lat.push_back(std::chrono::duration<double, std::micro>(now - c.sent).count());
        ++done;
        c.busy = false;
        // The time just taken for the finished reply also serves as the start of the next request.
        if (o.rate <= 0) issue(c, now);
      }
    }
  }
  double wall = since(t0);
  auto [user1, sys1] = cpuSplit(o.pid);
  double cpu = (user1 - user0) + (sys1 - sys0);
  for (C& c : cs) fwbench::LinkClose(c.link);
  char f[320];
  double p50 = percentile(lat, 0.50), p99 = percentile(lat, 0.99);
  // Microseconds per second, shared out over the requests. With 50000 requests it is 20, so 0.5 s
  // of CPU comes to 10 us per request; with none done, the figures are 0.
  double per = done ? 1e6 / static_cast<double>(done) : 0.0;
  std::snprintf(f, sizeof f,
                "\"req_s\":%.1f,\"p50_us\":%.1f,\"p99_us\":%.1f,\"cpu_us_per_req\":%.2f,"
                "\"user_us_per_req\":%.2f,\"sys_us_per_req\":%.2f",
                static_cast<double>(done) / wall, p50, p99, cpu * per, (user1 - user0) * per,
                (sys1 - sys0) * per);
  report(o, f, cpu, wall);
}

void connrate(const Options& o) {
  // The mode byte plus a 64-byte payload. The backend doesn't echo the mode byte, so only kMsg
  // bytes come back.
  char msg[kMsg + 1];
  std::memset(msg, 'c', sizeof msg);
  msg[0] = 'E';
  char buf[kMsg];
  double cpu0 = cpuSeconds(o.pid);
  auto t0 = Clock::now();
  long done = 0;
  while (since(t0) < o.seconds) {
    Link l = fwbench::DialLink(o.port);
    // An exchange that fails is not counted, though its time and CPU stay in the totals.
    if (fwbench::LinkSendAll(l, msg, sizeof msg) && fwbench::LinkRecvAll(l, buf, kMsg)) ++done;
    fwbench::LinkClose(l);
  }
  double wall = since(t0);
  double cpu = cpuSeconds(o.pid) - cpu0;
  char f[128];
  std::snprintf(f, sizeof f, "\"conn_s\":%.1f,\"cpu_us_per_conn\":%.1f", static_cast<double>(done) / wall,
                done ? cpu * 1e6 / static_cast<double>(done) : 0.0);
  report(o, f, cpu, wall);
}

// N connections in flight, each one: non-blocking connect, the handshake
// when TLS, "Ex" sent and the echoed 'x' received, close; then the slot
// starts the next one.
void handshakes(const Options& o) {
  raiseFileLimit();
  // The stages of one connection in order. Without TLS, Handshaking is left out.
  enum class St { Connecting, Handshaking, Sending, Reading };
  // A slot is reused for one connection after another, and gen tells them apart: it goes up with
  // each open and is part of the epoll tag.
  struct Slot {
    Link link;
    St st = St::Connecting;
    uint32_t gen = 0;
  };
  std::vector<Slot> slots(static_cast<size_t>(o.conns));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  long done = 0, failed = 0;
  // Registers or changes what the slot waits for. The tag holds gen in the upper 32 bits and the
  // slot index in the lower: slot 5 in generation 3 gives 0x300000005.
  auto watch = [&](size_t i, int op, bool out) {
    epoll_event e{static_cast<uint32_t>(out ? EPOLLOUT : EPOLLIN),
                  {.u64 = (static_cast<uint64_t>(slots[i].gen) << 32) | i}};
    ::epoll_ctl(ep, op, slots[i].link.fd, &e);
  };
  // Starts the slot's next connection. The old link must be closed already, since its fields are
  // overwritten here.
  auto open = [&](size_t i) {
    Slot& s = slots[i];
    ++s.gen;
    s.link = Link{};
    s.link.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.link.fd < 0) die("socket");
    int on = 1;
    ::setsockopt(s.link.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a = loopback(o.port);
    int r = ::connect(s.link.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // EINPROGRESS is the normal answer of a non-blocking connect. The socket turns writable when
    // the attempt has ended, so that is what is watched first.
    if (r != 0 && errno != EINPROGRESS) die("connect");
    s.st = St::Connecting;
    watch(i, EPOLL_CTL_ADD, true);
  };
  // Moves slot i on; false when its connection is finished (either way).
  auto step = [&](size_t i) -> bool {
    Slot& s = slots[i];
    // Runs through as many stages as it can without waiting: continue enters the next one at once,
    // and the loop is left only to wait for the socket or to finish.
    for (;;) {
      switch (s.st) {
        case St::Connecting: {
          // Writability says only that the connect has ended. SO_ERROR tells whether it succeeded.
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(s.link.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) return false;
          if (fwbench::ClientTls()) {
            s.link.ssl = fwbench::NewClientSsl(s.link.fd);
            s.st = St::Handshaking;
          } else {
            s.st = St::Sending;
          }
          continue;
        }
        case St::Handshaking: {
          int r = SSL_do_handshake(s.link.ssl);
          if (r == 1) {
            s.st = St::Sending;
            continue;
          }
          int e = SSL_get_error(s.link.ssl, r);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // During a handshake OpenSSL may need either direction, so the watch follows what it
            // asked for.
            watch(i, EPOLL_CTL_MOD, e == SSL_ERROR_WANT_WRITE);
            return true;
          }
          return false;
        }
        case St::Sending: {
          ssize_t w = fwbench::LinkSend(s.link, "Ex", 2);
          if (w == fwbench::kAgain) {
            watch(i, EPOLL_CTL_MOD, s.link.wantWrite);
            return true;
          }
          // Both bytes have to go out in one call; a short write counts as a failed connection.
          if (w != 2) return false;
          s.st = St::Reading;
          continue;
        }
        case St::Reading: {
          char c;
          ssize_t r = fwbench::LinkRecv(s.link, &c, 1);
          if (r == fwbench::kAgain) {
            watch(i, EPOLL_CTL_MOD, s.link.wantWrite);
            return true;
          }
          // A success returns false as well. The caller tells it from a failure by done having
          // gone up.
          if (r == 1) ++done;
          return false;
        }
      }
    }
  };
  // Counts a failure, closes the old connection and at once opens the next, so the number in
  // flight stays at --conns.
  auto finish = [&](size_t i, bool ok) {
    if (!ok) ++failed;
    fwbench::LinkClose(slots[i].link);
    open(i);
  };
  auto [user0, sys0] = cpuSplit(o.pid);
  auto t0 = Clock::now();
  // The clock is already running here, so the first connects are part of the measurement.
  for (size_t i = 0; i < slots.size(); ++i) open(i);
  std::vector<epoll_event> events(256);
  while (since(t0) < o.seconds) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      size_t i = events[k].data.u64 & 0xffffffffu;
      if ((events[k].data.u64 >> 32) != slots[i].gen) continue;  // an earlier connection's
      long before = done;
      if (!step(i)) finish(i, done > before);
    }
  }
  double wall = since(t0);
  auto [user1, sys1] = cpuSplit(o.pid);
  double cpu = (user1 - user0) + (sys1 - sys0);
  // Connections still in flight at the end are closed without being counted as done or failed.
  for (Slot& s : slots) fwbench::LinkClose(s.link);
  char f[256];
  double per = done ? 1e6 / static_cast<double>(done) : 0.0;
  std::snprintf(f, sizeof f,
                "\"conn_s\":%.1f,\"cpu_us_per_conn\":%.1f,\"user_us_per_conn\":%.1f,"
                "\"sys_us_per_conn\":%.1f,\"failed\":%ld",
                static_cast<double>(done) / wall, cpu * per, (user1 - user0) * per, (sys1 - sys0) * per,
                failed);
  report(o, f, cpu, wall);
}

void idle(const Options& o) {
  raiseFileLimit();
  // The baseline is read before the first dial, so the growth covers all connections of this run.
  auto before = o.pid > 0 ? memory(o.pid) : std::pair<long, long>{0, 0};
  std::vector<Link> links;
  char buf[2];
  for (int i = 0; i < o.conns; ++i) {
    Link l = fwbench::DialLink(o.port);
    // One exchange: the relay has dialled the backend and relayed once.
    if (!fwbench::LinkSendAll(l, "Ei", 2) || !fwbench::LinkRecvAll(l, buf, 1)) die("idle exchange");
    links.push_back(l);
  }
  // The links stay open through this pause and the second reading; closing them sooner would let
  // the relay give back the memory being measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto after = o.pid > 0 ? memory(o.pid) : std::pair<long, long>{0, 0};
  for (Link& l : links) fwbench::LinkClose(l);
  char f[256];
  // Growth divided by the connection count: 1024000 bytes more over 100 connections is 10240 each.
  // pss_total is the whole PSS, baseline included.
  std::snprintf(f, sizeof f, "\"pss_per_conn\":%.0f,\"rss_per_conn\":%.0f,\"pss_total\":%ld",
                static_cast<double>(after.first - before.first) / o.conns,
                static_cast<double>(after.second - before.second) / o.conns, after.first);
  // This scenario takes no CPU or wall time, so both are reported as 0.
  report(o, f, 0, 0);
}

int usage() {
  std::fprintf(stderr,
               "usage: fwbench backend PORT [--tls CERT KEY] | fwbench load SCENARIO PORT [options]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // OpenSSL writes with write(2): a peer gone away must be an error, not
  // the end of this process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 3 && std::strcmp(argv[1], "backend") == 0) {
    if (argc >= 6 && std::strcmp(argv[3], "--tls") == 0) {
      return fwbench::RunTlsBackend(std::atoi(argv[2]), argv[4], argv[5]);
    }
    return runBackend(std::atoi(argv[2]));
  }
  if (argc < 4 || std::strcmp(argv[1], "load") != 0) return usage();
  Options o;
  o.scenario = argv[2];
  o.port = std::atoi(argv[3]);
  for (int i = 4; i < argc; ++i) {
    std::string k = argv[i];
    // The one option without a value, so it is handled before the check that a value follows.
    if (k == "--tls") {
      o.tls = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (k == "--seconds") o.seconds = std::atof(v.c_str());
    else if (k == "--conns") o.conns = std::atoi(v.c_str());
    else if (k == "--rate") o.rate = std::atof(v.c_str());
    else if (k == "--pid") o.pid = std::atoi(v.c_str());
    else if (k == "--suites") o.suites = v;
    else if (k == "--groups") o.groups = v;
    else if (k == "--tls-version") o.tlsVersion = v;
    else return usage();
  }
  // Has to come before the scenario starts: DialLink and handshakes go by whether the client
  // context exists when they open a connection.
  if (o.tls) fwbench::SetupClientTls(o.suites, o.groups, o.tlsVersion);
  if (o.scenario == "bulk") bulk(o);
  else if (o.scenario == "rr") rr(o);
  else if (o.scenario == "connrate") connrate(o);
  else if (o.scenario == "hs") handshakes(o);
  else if (o.scenario == "idle") idle(o);
  else {
    std::fprintf(stderr, "fwbench: unknown scenario %s\n", o.scenario.c_str());
    return 2;
  }
  return 0;
}
