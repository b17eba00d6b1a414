// Host name resolution without a thread: one c-ares channel per worker, on
// the worker's own loop. The channel's sockets are watched level-triggered
// and its time-outs are a loop timer. Many lookups run at once on one
// channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/move_only_function.h"
#include "base/result.h"
#include "net/endpoint.h"
#include "net/loop.h"

struct ares_channeldata;
struct ares_addrinfo;

namespace ferrowire::net {

using Endpoints = std::vector<Endpoint>;
using ResolveDone = MoveOnlyFunction<void(Result<Endpoints>)>;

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
  static Result<std::unique_ptr<Resolver>> Make(Loop& loop, ResolverOptions opts = {});
  // Lookups still running end without their callbacks being called.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Addresses of `host` (IPv4 first, then IPv6, each in the resolver's
  // order) with `port`. `done` runs on the loop, possibly before resolve()
  // returns (numeric hosts, /etc/hosts). Fails with "lookup <host>: no such
  // host". `done` must not destroy the resolver.
  ResolveQuery resolve(const std::string& host, uint16_t port, ResolveDone done);

  // Lookups not yet answered (cancelled ones included until they end).
  size_t running() const { return running_; }

 private:
  Resolver(Loop& loop, ResolverOptions opts)
      : loop_(loop), opts_(std::move(opts)), timer_(&Resolver::onTimer, this) {}
  Status open();
  void close();
  void reopenIfStale();
  void armTimer();
  static void onSockState(void* self, int fd, int read, int write);
  static void onReady(void* self, int fd, bool readable, bool writable);
  static void onTimer(void* self, int);
  static void onAnswer(void* arg, int status, int timeouts, ares_addrinfo* res);

  Loop& loop_;
  ResolverOptions opts_;
  // The channel's sockets, as it asks them watched, and its next time-out.
  std::unordered_map<int, std::unique_ptr<FdWatch>> socks_;
  Timer timer_;
  ares_channeldata* channel_ = nullptr;
  size_t running_ = 0;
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
