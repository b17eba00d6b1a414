#include "tunnel/supervisor.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "config/model.h"
#include "config/reload_files.h"
#include "console/format.h"
#include "console/log_queue.h"
#include "console/messages.h"
#include "sys/notify.h"
#include "tunnel/listener.h"
#include "tunnel/reload.h"
#include "net/worker.h"

namespace ferrowire::tunnel {

using net::Worker;


std::atomic<int> activeTunnels{0};

namespace {

// One configured tunnel: its record, the settings its new clients get and,
// once its listener is up, the handle of its accept loops. Touched on the
// main worker's loop only.
struct Slot {
  std::shared_ptr<const config::Tunnel> record;
  std::shared_ptr<const TunnelSettings> current;
  std::shared_ptr<RunningTunnel> running;
};

void startTunnel(const std::vector<Worker*>& workers, Slot& slot) {
  const auto& t = slot.record;
  auto prepared = PrepareTunnel(t, workers);
  std::optional<console::Failure> failure;
  if (prepared) {
    slot.current = *prepared;
    failure = initTunnel(workers, slot.current, &slot.running);
  } else {
    failure = prepared.error();
  }
  if (!failure) return;
  if (const auto* fatal = std::get_if<console::Fatal>(&*failure)) console::EndWith(*fatal);
  console::CheckError(std::get<Error>(*failure), false, console::kWarning, "Failed to start tunnel: %s.", {t->Name()});
  if (activeTunnels.fetch_sub(1) - 1 == 0) {
    console::OutputError(true, console::kExitSystem, "No tunnels were activated.");
  }
}

// Every tunnel that listens and has TLS material reads its files again; a
// tunnel that fails keeps what it has. New handshakes use the new material,
// connections in flight keep theirs.
void reloadAll(std::vector<Slot>& slots, const std::vector<Worker*>& workers) {
  sys::NotifyReloading();
  for (Slot& slot : slots) {
    if (!slot.running || !config::HasTlsMaterial(*slot.current->tunnel)) continue;
    const std::string name = slot.current->tunnel->Name();
    auto next = ReloadTunnel(*slot.current, config::globalConfig.WorkDir, workers);
    if (!next) {
      console::CheckError(next.error(), false, console::kWarning, "Failed to reload tunnel: %s.", {name});
      continue;
    }
    slot.running->Replace(next->settings, next->wrap);
    slot.current = next->settings;
    console::OutputError(false, console::kExitOk, "Reload tunnel successfully: %s.", {name});
  }
  sys::NotifyReady();
}

// The signals the program handles, read from a signalfd on the main
// worker's loop. They are blocked in every thread (the workers inherit the
// mask), so that none of them runs a handler or ends the process.
struct Signals {
  int fd = -1;
  sigset_t set;
  net::FdWatch watch{&Signals::onReadable, this};
  std::function<void(int)> handle;

  Signals() { sigemptyset(&set); }
  ~Signals() {
    watch.stop();
    if (fd >= 0) ::close(fd);
  }

  // Adds `sig` to the handled ones; it is held until the loop reads it.
  void add(net::Loop& loop, int sig) {
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd = ::signalfd(fd, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd >= 0) watch.set(loop, fd, true, false);
  }

  static void onReadable(void* ctx, int fd, bool, bool) {
    auto* self = static_cast<Signals*>(ctx);
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      self->handle(static_cast<int>(info.ssi_signo));
    }
  }
};

}  // namespace

int runDaemon(bool showPid, const std::function<console::FatalStatus()>& afterListen) {
  // Writes to a peer that is gone must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (showPid) {
    const char* tmpl =
        console::Mono() ? "\nFerroWire PID: %d\n" : "\n\033[38;5;27;1mFerroWire PID: \033[0m\033[38;5;13m%d\033[0m\n";
    console::WriteOut(console::Format(tmpl, {static_cast<long>(::getpid())}));
  }

  std::vector<std::unique_ptr<Worker>> owned;
  std::vector<Worker*> workers;
  size_t count = net::UsableCpus();
  for (size_t i = 0; i < count; ++i) {
    owned.push_back(std::make_unique<Worker>());
    workers.push_back(owned.back().get());
  }
  Worker& main = *workers.front();

  const auto& tunnels = config::globalConfig.Tunnels;
  size_t n = tunnels ? tunnels->size() : 0;
  std::vector<Slot> slots(n);
  Signals signals;
  signals.handle = [&slots, &workers](int sig) {
    if (sig == SIGHUP) {
      reloadAll(slots, workers);
      return;
    }
    sys::NotifyStopping();
    console::WriteOut("\n");
    console::Exit(console::kExitOk);
  };
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) signals.add(main.loop, sig);

  activeTunnels = static_cast<int>(n);
  for (size_t i = 0; i < n; ++i) {
    // globalConfig is read-only from here on and outlives every task, so the
    // tasks share its record instead of copying it.
    slots[i].record = std::shared_ptr<const config::Tunnel>(std::shared_ptr<void>{}, &(*tunnels)[i]);
    if (afterListen) {
      startTunnel(workers, slots[i]);
    } else {
      main.loop.post([&workers, &slots, i] { startTunnel(workers, slots[i]); });
    }
  }
  if (afterListen) {
    if (auto fatal = afterListen()) console::EndWith(*fatal);
  }
  // SIGHUP reloads the tunnels' TLS material instead of ending the process.
  signals.add(main.loop, SIGHUP);

  // From here on no worker waits for the reader of standard error. After
  // the account switch: the switch wants a process of one thread.
  console::StartLogThread();
  console::OutputError(false, console::kExitOk, "Start successfully.");
  // Runs after every tunnel's start: the listeners that came up take
  // connections from here on.
  main.loop.post([] { sys::NotifyReady(); });

  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers.size(); ++i) {
    threads.emplace_back([w = workers[i]] { w->loop.run(); });
  }
  main.loop.run();
  // Nothing stops the main loop today; should something do so, the other
  // loops end too before their workers go.
  for (size_t i = 1; i < workers.size(); ++i) workers[i]->loop.stop();
  for (auto& t : threads) t.join();
  return console::kExitOk;
}

}  // namespace ferrowire::tunnel
