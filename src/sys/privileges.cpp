#include "sys/privileges.h"

#include <dirent.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ferrowire::sys {
namespace {

Status failed(const char* what) { return SystemError(what, errno); }

}  // namespace

bool NeedsAccountSwitch(uid_t uid) { return geteuid() == 0 && uid != 0; }

Result<AccountSwitch> PlanAccountSwitch(const std::string& user, uid_t uid, gid_t gid) {
  AccountSwitch plan{uid, gid, {}};
  int n = 16;
  for (;;) {
    plan.groups.resize(static_cast<size_t>(n));
    int want = n;
    if (getgrouplist(user.c_str(), gid, plan.groups.data(), &want) >= 0) {
      plan.groups.resize(static_cast<size_t>(want));
      return plan;
    }
    if (want <= n || want > 65536) return Fail("getgrouplist " + user + ": cannot list the groups");
    n = want;
  }
}

Status SwitchAccount(const AccountSwitch& to) {
  if (setgroups(to.groups.size(), to.groups.data()) != 0) return failed("setgroups");
  if (setresgid(to.gid, to.gid, to.gid) != 0) return failed("setresgid");

  // Every capability but CAP_NET_BIND_SERVICE leaves the bounding set while
  // CAP_SETPCAP is still there, so nothing can bring them back.
  for (int c = 0; c < 64; ++c) {
    if (c == CAP_NET_BIND_SERVICE) continue;
    if (prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0) {
      if (errno == EINVAL) break;  // past the kernel's last capability
      return failed("prctl PR_CAPBSET_DROP");
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return failed("prctl PR_CAP_AMBIENT_CLEAR_ALL");
  }

  // Keep the permitted set across the change of user id, then cut it down.
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return failed("prctl PR_SET_KEEPCAPS");
  if (setresuid(to.uid, to.uid, to.uid) != 0) return failed("setresuid");
  if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return failed("prctl PR_SET_KEEPCAPS");

  // The capability sets by the kernel's own interface (version 3, two
  // 32-bit words per set), which needs no allocation and no libcap.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  const unsigned bit = 1u << (CAP_NET_BIND_SERVICE % 32);
  const unsigned word = CAP_NET_BIND_SERVICE / 32;
  data[word].effective = data[word].permitted = data[word].inheritable = bit;
  if (syscall(SYS_capset, &header, data) != 0) return failed("capset");
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0) {
    return failed("prctl PR_CAP_AMBIENT_RAISE");
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("prctl PR_SET_NO_NEW_PRIVS");

  // The way back must be closed.
  if (setresuid(0, 0, 0) == 0 || getuid() != to.uid || geteuid() != to.uid) {
    errno = EPERM;
    return failed("setresuid: root could be regained");
  }
  return std::nullopt;
}

size_t ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace ferrowire::sys
