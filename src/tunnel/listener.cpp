#include "tunnel/listener.h"

#include <fcntl.h>
#include <unistd.h>


#include "console/messages.h"
#include "net/accept.h"
#include "net/address.h"
#include "net/conn_limit.h"
#include "tunnel/handle_conn.h"
#include "tunnel/warning_rate.h"

namespace ferrowire::tunnel {


namespace {

// What one worker gives the clients it accepts for a tunnel; replaced by a
// reload, on that worker's thread only.
struct Serving {
  std::shared_ptr<const TunnelSettings> settings;
  tls::WrapAccepted wrap;  // empty: a plain listen side
};

struct Loops : RunningTunnel {
  std::vector<std::pair<net::Worker*, std::shared_ptr<Serving>>> workers;

  void Replace(std::shared_ptr<const TunnelSettings> s, tls::WrapAccepted wrap) override {
    // By name: clang 14 cannot capture a structured binding.
    for (auto& entry : workers) {
      std::shared_ptr<Serving> serving = entry.second;
      entry.first->loop.postFromAnyThread([serving, s, wrap] {
        serving->settings = s;
        if (wrap) serving->wrap = wrap;
      });
    }
  }
};

constexpr std::string_view kAcceptFailed = "Failed to build connect from client: %s.";

// An accept error, shown at the rate `rate` allows; the ones held back are
// reported in one line a second after the first of them.
void acceptFailed(net::Worker& w, const std::string& text, const Serving& serving, WarningRate& rate,
                  std::shared_ptr<WarningRate> keep, int err) {
  if (!rate.admit(net::Clock::now())) {
    if (!rate.hide()) return;
    w.loop.postAt(net::Clock::now() + std::chrono::seconds(1),
                  [keep = std::move(keep), name = serving.settings->tunnel->Name()] {
                    if (uint64_t n = keep->takeHidden()) {
                      console::CheckError(Error{std::to_string(n) + " more accept errors were not shown"}, false,
                                          console::kWarning, kAcceptFailed, {name});
                    }
                  });
    return;
  }
  std::error_code ec(err, std::generic_category());
  console::CheckError(Error{"accept tcp " + text + ": accept4: " + net::ErrnoText(err), ec}, false,
                      console::kWarning, kAcceptFailed, {serving.settings->tunnel->Name()});
}

void startOn(net::Worker& w, int fd, const std::string& text, std::shared_ptr<Serving> serving,
             std::shared_ptr<net::ConnLimit> limit, std::shared_ptr<WarningRate> rate) {
  net::AcceptHandlers handlers;
  handlers.accepted = [&w, serving, limit](net::Socket sock) {
    net::Conn client = serving->wrap ? serving->wrap(std::move(sock)) : net::Conn(std::move(sock));
    client.nonBlocking = true;  // accepted so
    handleConn(w, std::move(client), serving->settings, limit);
  };
  handlers.failed = [&w, serving, text, rate](int err) {
    acceptFailed(w, text, *serving, *rate, rate, err);
  };
  if (auto err = net::StartAccepting(w, fd, text, std::move(limit), std::move(handlers))) {
    console::CheckError(err, false, console::kWarning, kAcceptFailed, {serving->settings->tunnel->Name()});
  }
}

}  // namespace

int DupCloexec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

Result<std::vector<int>> DescriptorPerWorker(int fd, size_t count, const std::string& text, DupFd dup) {
  std::vector<int> fds;
  fds.reserve(count);
  while (fds.size() + 1 < count) {
    int d = dup(fd);
    if (d < 0) {
      int err = errno;
      for (int made : fds) ::close(made);
      ::close(fd);
      return Fail(Error{"listen tcp " + text + ": dup: " + net::ErrnoText(err)});
    }
    fds.push_back(d);
  }
  if (count > 0) fds.push_back(fd);
  else ::close(fd);  // no worker to accept on it
  return fds;
}

std::optional<console::Failure> initTunnel(const std::vector<net::Worker*>& workers,
                                           std::shared_ptr<const TunnelSettings> s,
                                           std::shared_ptr<RunningTunnel>* running) {
  const config::Tunnel& t = *s->tunnel;
  std::string text = net::AddressText(t.Listen.Addr, t.Listen.Port);
  tls::WrapAccepted wrap;
  if (t.Listen.Certs && !t.Listen.Certs->empty()) {
    auto made = tls::MakeTlsListener(t, s->listenCustom);
    if (!made) return made.error();
    wrap = std::move(*made);
  }
  auto fd = net::ListenTcp(text);
  if (!fd) return fd.error();
  std::shared_ptr<net::ConnLimit> limit;
  if (t.Listen.MaxConnections > 0) limit = std::make_shared<net::ConnLimit>(t.Listen.MaxConnections);
  // Every worker accepts on its own descriptor of the one listening socket,
  // so a connection is owned from its accept to its close by one worker.
  auto fds = DescriptorPerWorker(*fd, workers.size(), text);
  if (!fds) return fds.error();
  auto handle = std::make_shared<Loops>();
  auto rate = std::make_shared<WarningRate>();  // one for all the tunnel's workers
  for (size_t i = 0; i < workers.size(); ++i) {
    int wfd = (*fds)[i];
    net::Worker& w = *workers[i];
    auto serving = std::make_shared<Serving>(Serving{s, wrap});
    handle->workers.emplace_back(&w, serving);
    w.loop.postFromAnyThread(
        [&w, wfd, text, serving, limit, rate] { startOn(w, wfd, text, serving, limit, rate); });
  }
  if (running != nullptr) *running = std::move(handle);
  return std::nullopt;
}

}  // namespace ferrowire::tunnel
