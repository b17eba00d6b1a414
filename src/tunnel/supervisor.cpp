#include "tunnel/supervisor.h"

#include <unistd.h>

#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "config/model.h"
#include "config/reload_files.h"
#include "console/format.h"
#include "console/messages.h"
#include "sys/notify.h"
#include "tunnel/listener.h"
#include "tunnel/reload.h"
#include "net/worker.h"

namespace ferrowire::tunnel {

using net::Worker;


std::atomic<int> activeTunnels{0};

namespace {

// One configured tunnel: the record its new clients get and, once its
// listener is up, the handle of its accept loops. Touched on the main
// worker's loop only.
struct Slot {
  std::shared_ptr<const config::Tunnel> current;
  std::shared_ptr<RunningTunnel> running;
};

void startTunnel(const std::vector<Worker*>& workers, Slot& slot, bool mono) {
  const auto& t = slot.current;
  Status err = initTunnel(workers, t, mono, &slot.running);
  if (!err) return;
  console::CheckError(err, false, console::kWarning, mono, "Failed to start tunnel: %s.",
                      {t->Name()});
  if (activeTunnels.fetch_sub(1) - 1 == 0) {
    console::OutputError(true, console::kExitSystem, mono, "No tunnels were activated.");
  }
}

// Every tunnel that listens and has TLS material reads its files again; a
// tunnel that fails keeps what it has. New handshakes use the new material,
// connections in flight keep theirs.
void reloadAll(std::vector<Slot>& slots, bool mono) {
  sys::NotifyReloading();
  for (Slot& slot : slots) {
    if (!slot.running || !config::HasTlsMaterial(*slot.current)) continue;
    const std::string name = slot.current->Name();
    auto next = ReloadTunnel(*slot.current, config::globalConfig.WorkDir, mono);
    if (!next) {
      console::CheckError(next.error(), false, console::kWarning, mono, "Failed to reload tunnel: %s.", {name});
      continue;
    }
    slot.running->Replace(next->tunnel, next->wrap);
    slot.current = next->tunnel;
    console::OutputError(false, console::kExitOk, mono, "Reload tunnel successfully: %s.", {name});
  }
  sys::NotifyReady();
}

void waitForReload(asio::signal_set& hup, std::vector<Slot>& slots, bool mono) {
  hup.async_wait([&hup, &slots, mono](const asio::error_code& ec, int) {
    if (ec) return;
    reloadAll(slots, mono);
    waitForReload(hup, slots, mono);
  });
}

}  // namespace

void runDaemon(bool mono, bool showPid, const std::function<void()>& afterListen) {
  // Writes to a peer that is gone must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (showPid) {
    const char* tmpl = mono ? "\nFerroWire PID: %d\n"
                            : "\n\033[38;5;27;1mFerroWire PID: \033[0m\033[38;5;13m%d\033[0m\n";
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

  asio::signal_set signals(main.io, SIGINT, SIGTERM, SIGQUIT);
  signals.async_wait([](const asio::error_code& ec, int) {
    if (ec) return;
    sys::NotifyStopping();
    console::WriteOut("\n");
    console::Exit(console::kExitOk);
  });

  const auto& tunnels = config::globalConfig.Tunnels;
  size_t n = tunnels ? tunnels->size() : 0;
  activeTunnels = static_cast<int>(n);
  std::vector<Slot> slots(n);
  for (size_t i = 0; i < n; ++i) {
    // globalConfig is read-only from here on and outlives every task, so the
    // tasks share its record instead of copying it.
    slots[i].current = std::shared_ptr<const config::Tunnel>(std::shared_ptr<void>{}, &(*tunnels)[i]);
    if (afterListen) {
      startTunnel(workers, slots[i], mono);
    } else {
      asio::post(main.io, [&workers, &slots, i, mono] { startTunnel(workers, slots[i], mono); });
    }
  }
  if (afterListen) afterListen();
  // SIGHUP reloads the tunnels' TLS material instead of ending the process.
  asio::signal_set hup(main.io, SIGHUP);
  waitForReload(hup, slots, mono);

  console::OutputError(false, console::kExitOk, mono, "Start successfully.");
  // Runs after every tunnel's start: the listeners that came up take
  // connections from here on.
  asio::post(main.io, [] { sys::NotifyReady(); });

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (Worker* w : workers) guards.push_back(asio::make_work_guard(w->io));
  for (size_t i = 1; i < workers.size(); ++i) {
    std::thread([w = workers[i]] {
      for (;;) w->io.run();
    }).detach();
  }
  for (;;) main.io.run();
}

}  // namespace ferrowire::tunnel
