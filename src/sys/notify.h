// Telling the service manager (systemd) about the process's state, through
// the socket NOTIFY_SOCKET names. Without NOTIFY_SOCKET nothing is sent.
#pragma once

namespace ferrowire::sys {

// "READY=1": the tunnels are listening (also after a reload).
void NotifyReady();

// "RELOADING=1" with "MONOTONIC_USEC=<now>": a reload starts.
void NotifyReloading();

// "STOPPING=1": the process is about to end on a stop signal.
void NotifyStopping();

}  // namespace ferrowire::sys
