// Host name resolution without a thread: one c-ares channel per worker,
// driven by whatever loop the worker runs. The resolver tells its loop which
// sockets to watch and when to wake it; the loop calls back onReady() and
// onTimer(). Many lookups run at once on one channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/endpoint.h"

struct ares_channeldata;
struct ares_addrinfo;

namespace ferrowire::net {

// What a Resolver asks of the loop that drives it. Calls come from inside
// the Resolver's own calls, on the loop's thread.
class ResolverLoop {
 public:
  virtual ~ResolverLoop() = default;
  // Call Resolver::onReady(fd, ...) when `fd` is readable (`read`) or
  // writable (`write`). Both false: forget `fd`; it is about to be closed.
  // Telling readiness once per edge is enough, and a wake for nothing does
  // no harm.
  virtual void watchFd(int fd, bool read, bool write) = 0;
  // Call Resolver::onTimer() at `when`, replacing the previous request;
  // nothing when absent.
  virtual void wakeAt(std::optional<std::chrono::steady_clock::time_point> when) = 0;
};

using Endpoints = std::vector<Endpoint>;
using ResolveDone = std::move_only_function<void(Result<Endpoints>)>;

// A lookup that may still be running. cancel() drops its callback unheard
// (and whatever the callback holds, at once); the lookup itself runs out
// quietly. Nothing happens once the callback has run.
class ResolveQuery {
 public:
  struct Pending {
    ResolveDone done;
  };
  ResolveQuery() = default;
  explicit ResolveQuery(std::shared_ptr<Pending> p) : p_(std::move(p)) {}
  void cancel() {
    if (p_) std::exchange(p_, nullptr)->done = nullptr;
  }

 private:
  std::shared_ptr<Pending> p_;
};

struct ResolverOptions {
  // Name servers as "ip:port,ip:port"; empty: those of /etc/resolv.conf.
  std::string servers;
  // Look in /etc/hosts before asking the name servers.
  bool hostsFile = true;
  // Time to wait for an answer before asking again; 0: /etc/resolv.conf's.
  int timeoutMs = 0;
};

// The "timeout:n" (seconds, 1 to 30) and "attempts:n" (1 to 5) options of
// resolv.conf text, as the system resolver reads them (the last one
// counts); 0 where absent. The c-ares library knows only its own names for
// them.
struct ResolvTimeouts {
  int timeoutMs = 0;
  int attempts = 0;
  bool operator==(const ResolvTimeouts&) const = default;
};
ResolvTimeouts ParseResolvTimeouts(std::string_view conf);

class Resolver {
 public:
  // The loop must outlive the resolver.
  static Result<std::unique_ptr<Resolver>> Make(ResolverLoop& loop, ResolverOptions opts = {});
  // Lookups still running end without their callbacks being called.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Addresses of `host` (IPv4 first, then IPv6, each in the resolver's
  // order) with `port`. `done` runs on the loop, possibly before resolve()
  // returns (numeric hosts, /etc/hosts). Fails with "lookup <host>: no such
  // host". `done` must not destroy the resolver.
  ResolveQuery resolve(const std::string& host, uint16_t port, ResolveDone done);

  // For the loop (see ResolverLoop).
  void onReady(int fd, bool readable, bool writable);
  void onTimer();

  // Lookups not yet answered (cancelled ones included until they end).
  size_t running() const { return running_; }

 private:
  Resolver(ResolverLoop& loop, ResolverOptions opts) : loop_(loop), opts_(std::move(opts)) {}
  Status open();
  void close();
  void reopenIfStale();
  void armTimer();
  static void onSockState(void* self, int fd, int read, int write);
  static void onAnswer(void* arg, int status, int timeouts, ares_addrinfo* res);

  ResolverLoop& loop_;
  ResolverOptions opts_;
  ares_channeldata* channel_ = nullptr;
  size_t running_ = 0;
  // Readable sockets of the channel, to drain after an edge.
  std::vector<int> reading_;
  // /etc/resolv.conf as the channel read it, to notice edits.
  struct ConfStamp {
    int64_t ino = -1, size = -1, mtimeNs = -1;
    bool operator==(const ConfStamp&) const = default;
  };
  static ConfStamp confStamp();
  ConfStamp conf_;
  std::chrono::steady_clock::time_point confChecked_{};
};

}  // namespace ferrowire::net
