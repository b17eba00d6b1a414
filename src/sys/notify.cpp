#include "sys/notify.h"

#include <systemd/sd-daemon.h>

#include <ctime>
#include <string>

namespace ferrowire::sys {

void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyReloading() {
  // The clock reading lets a manager that waits for reloads tell this one
  // from an earlier one.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long long usec =
      static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL;
  std::string msg = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
  (void)sd_notify(0, msg.c_str());
}

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace ferrowire::sys
