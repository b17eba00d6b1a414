// Running the configured tunnels in this process.
#pragma once

#include <atomic>
#include <functional>

#include "console/messages.h"

namespace ferrowire::tunnel {

// Tunnels whose listener has not failed; the tunnel whose failure brings it
// to 0 ends the process with "No tunnels were activated." (exit code 4). A
// tunnel with an invalid "custom" TLS text ends it at once with its fatal
// report (exit code 2).
extern std::atomic<int> activeTunnels;

// Prints the process-id line when `showPid`, starts every tunnel of
// config::globalConfig on one event loop per usable CPU, reports "Start
// successfully." and serves until SIGINT, SIGTERM or SIGQUIT, which print
// "\n" on standard output and end the process with code 0. SIGHUP makes
// every TLS tunnel read its certificate, key and CA files again ("Reload
// tunnel successfully: %s." or the warning "Failed to reload tunnel: %s."
// per tunnel). Tells systemd (NOTIFY_SOCKET) READY=1 once the tunnels
// listen, RELOADING=1 and READY=1 around a reload, STOPPING=1 on the way out.
// With `afterListen`, every listener is bound on this thread first, then
// `afterListen` runs while the process still has this one thread and before
// any connection is accepted; the fatal report it returns ends the process.
// Returns only should the main event loop ever stop: the exit code to end
// the process with.
int runDaemon(bool showPid, const std::function<console::FatalStatus()>& afterListen = {});

}  // namespace ferrowire::tunnel
