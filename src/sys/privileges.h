// Giving up root for the configured account: its user, group and
// supplementary groups, only CAP_NET_BIND_SERVICE kept (also across exec, as
// an ambient capability) and no way back through set-id programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace ferrowire::sys {

// Everything the switch needs, looked up while the account database may
// still be consulted (before the process forks or starts threads).
struct AccountSwitch {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, `gid` included
};

// True when this process can and should take on the account uid: it runs as
// root and the account is not root. Elsewhere nothing changes.
bool NeedsAccountSwitch(uid_t uid);

// The supplementary groups of account `user` with `gid` as its group
// (getgrouplist).
Result<AccountSwitch> PlanAccountSwitch(const std::string& user, uid_t uid, gid_t gid);

// Takes on the account in this process. Only for a process with a single
// thread (a freshly forked child included): capabilities and no_new_privs
// belong to the calling thread.
Status SwitchAccount(const AccountSwitch& to);

// Number of threads of this process (from /proc/self/task; 0 when unknown).
size_t ThreadCount();

}  // namespace ferrowire::sys
