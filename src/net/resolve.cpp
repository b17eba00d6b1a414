#include "net/resolve.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ferrowire::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kResolvConf = "/etc/resolv.conf";
// How often a lookup may look whether /etc/resolv.conf was edited.
constexpr auto kConfCheckEvery = std::chrono::seconds(1);
// Tries per name server when resolv.conf does not say, as the system
// resolver makes them.
constexpr int kSystemAttempts = 2;

// What c-ares carries for one lookup: the caller's callback (empty once
// cancelled), the port to put into the addresses and the name for errors.
struct Lookup {
  std::shared_ptr<ResolveQuery::Pending> pending;
  Resolver* resolver;
  std::string host;
  uint16_t port;
};

class AresCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "c-ares"; }
  std::string message(int status) const override { return ares_strerror(status); }
};

std::error_code AresError(int status) {
  static const AresCategory category;
  return {status, category};
}

}  // namespace

ResolvTimeouts ParseResolvTimeouts(std::string_view conf) {
  ResolvTimeouts out;
  auto number = [](std::string_view v, int most) {
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || n < 0) return -1;
    return std::min(n, most);
  };
  while (!conf.empty()) {
    size_t eol = conf.find('\n');
    std::string_view line = conf.substr(0, eol);
    conf = eol == std::string_view::npos ? std::string_view() : conf.substr(eol + 1);
    std::istringstream words{std::string(line)};
    std::string word;
    if (!(words >> word) || word != "options") continue;
    while (words >> word) {
      std::string_view w = word;
      if (w.starts_with("timeout:")) {
        if (int n = number(w.substr(8), 30); n >= 0) out.timeoutMs = std::max(n, 1) * 1000;
      } else if (w.starts_with("attempts:")) {
        if (int n = number(w.substr(9), 5); n >= 0) out.attempts = std::max(n, 1);
      }
    }
  }
  return out;
}

Result<std::unique_ptr<Resolver>> Resolver::Make(Loop& loop, ResolverOptions opts) {
  // Process-wide set-up of the library, once (it does nothing on Linux
  // today, but the library asks for it before the first channel).
  static const int libStatus = ares_library_init(ARES_LIB_INIT_ALL);
  if (libStatus != ARES_SUCCESS) {
    return Fail(ares_strerror(libStatus), AresError(libStatus));
  }
  std::unique_ptr<Resolver> r(new Resolver(loop, std::move(opts)));
  if (auto err = r->open()) return Fail(*err);
  return r;
}

Resolver::~Resolver() { close(); }

Status Resolver::open() {
  if (opts_.servers.empty()) {
    conf_ = confStamp();
    confChecked_ = Clock::now();
  }
  ares_options o{};
  o.sock_state_cb = &Resolver::onSockState;
  o.sock_state_cb_data = this;
  int mask = ARES_OPT_SOCK_STATE_CB;
  char lookups[] = "b";
  if (!opts_.hostsFile) {
    o.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
  }
  ResolvTimeouts wait;
  if (opts_.servers.empty()) {
    // What the system resolver would do with the file's time-outs.
    std::ifstream in(kResolvConf);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    wait = ParseResolvTimeouts(text);
    // Its default number of tries, too (the library's own is four, with
    // the time-out doubled each round).
    if (wait.attempts == 0) wait.attempts = kSystemAttempts;
  }
  if (opts_.timeoutMs > 0) wait.timeoutMs = opts_.timeoutMs;
  if (wait.timeoutMs > 0) {
    o.timeout = wait.timeoutMs;
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (wait.attempts > 0) {
    o.tries = wait.attempts;
    mask |= ARES_OPT_TRIES;
  }
  ares_channel ch = nullptr;
  int st = ares_init_options(&ch, &o, mask);
  if (st != ARES_SUCCESS) return Error{ares_strerror(st), AresError(st)};
  if (!opts_.servers.empty()) {
    st = ares_set_servers_ports_csv(ch, opts_.servers.c_str());
    if (st != ARES_SUCCESS) {
      ares_destroy(ch);
      return Error{ares_strerror(st), AresError(st)};
    }
  }
  channel_ = ch;
  return std::nullopt;
}

void Resolver::close() {
  if (channel_ == nullptr) return;
  // Every lookup still running is answered with ARES_EDESTRUCTION (and
  // dropped there); every socket is forgotten before it closes.
  ares_destroy(std::exchange(channel_, nullptr));
  socks_.clear();
  timer_.cancel();
}

Resolver::ConfStamp Resolver::confStamp() {
  struct stat st {};
  if (::stat(kResolvConf, &st) != 0) return ConfStamp{};
  return ConfStamp{static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void Resolver::reopenIfStale() {
  // The channel reads /etc/resolv.conf once; follow edits (a new name
  // server from DHCP, say) as the system resolver does. A channel with
  // lookups on it is kept until it is idle.
  if (!opts_.servers.empty() || running_ > 0) return;
  auto now = Clock::now();
  if (now - confChecked_ < kConfCheckEvery) return;
  confChecked_ = now;
  ConfStamp seen = confStamp();
  if (seen == conf_) return;
  ares_channel old = std::exchange(channel_, nullptr);
  if (open()) {
    channel_ = old;  // keep what worked
    conf_ = seen;    // and do not try again at every lookup
    return;
  }
  ares_destroy(old);
}

ResolveQuery Resolver::resolve(const std::string& host, uint16_t port, ResolveDone done) {
  // Literal addresses need no lookup (the channel would ask the name
  // server about some of them).
  if (auto ip = ParseIpAddress(host)) {
    done(Endpoints{Endpoint(*ip, port)});
    return ResolveQuery();
  }
  reopenIfStale();
  auto pending = std::make_shared<ResolveQuery::Pending>();
  pending->done = std::move(done);
  auto* lookup = new Lookup{pending, this, host, port};
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ++running_;
  // May answer before it returns.
  ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Resolver::onAnswer, lookup);
  armTimer();
  return ResolveQuery(std::move(pending));
}

void Resolver::onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(arg));
  std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> list(res, ares_freeaddrinfo);
  --lookup->resolver->running_;
  // Given up by the caller, or the channel is being destroyed.
  if (!lookup->pending->done || status == ARES_EDESTRUCTION) return;
  ResolveDone done = std::move(lookup->pending->done);
  lookup->pending->done = nullptr;

  Endpoints out;
  if (status == ARES_SUCCESS && list) {
    // IPv4 first, as the resolver of the standard library does.
    for (int family : {AF_INET, AF_INET6}) {
      for (ares_addrinfo_node* n = list->nodes; n; n = n->ai_next) {
        if (n->ai_family != family || n->ai_addr == nullptr) continue;
        auto ep = Endpoint::FromSockaddr(n->ai_addr, static_cast<socklen_t>(n->ai_addrlen));
        if (!ep) continue;
        ep->setPort(lookup->port);
        out.push_back(*ep);
      }
    }
  }
  if (out.empty()) {
    // Whatever went wrong (no such name, no answer, no server), the text
    // stays the one users know; the code tells the cases apart.
    int code = status == ARES_SUCCESS ? ARES_ENODATA : status;
    return done(Fail("lookup " + lookup->host + ": no such host", AresError(code)));
  }
  done(std::move(out));
}

void Resolver::onSockState(void* self, int fd, int read, int write) {
  auto* r = static_cast<Resolver*>(self);
  if (!read && !write) {
    r->socks_.erase(fd);  // stops watching before the channel closes it
    return;
  }
  auto& w = r->socks_[fd];
  if (!w) w = std::make_unique<FdWatch>(&Resolver::onReady, r);
  // A socket the loop cannot watch: the channel's own time-out ends its
  // lookups.
  w->set(r->loop_, fd, read != 0, write != 0);
}

void Resolver::onReady(void* self, int fd, bool readable, bool writable) {
  auto* r = static_cast<Resolver*>(self);
  if (r->channel_ == nullptr) return;
  ares_process_fd(r->channel_, readable ? fd : ARES_SOCKET_BAD, writable ? fd : ARES_SOCKET_BAD);
  r->armTimer();
}

void Resolver::onTimer(void* self, int) {
  auto* r = static_cast<Resolver*>(self);
  if (r->channel_ == nullptr) return;
  ares_process_fd(r->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  r->armTimer();
}

void Resolver::armTimer() {
  if (channel_ == nullptr) return;
  timeval tv{};
  if (ares_timeout(channel_, nullptr, &tv) == nullptr) return timer_.cancel();
  timer_.arm(loop_, Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
}

}  // namespace ferrowire::net
