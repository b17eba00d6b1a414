/*
 * Resolves account names and ids through the reentrant database calls, all run by one template
 * that holds the retry loop and tells an error from a missing entry. Callers keep the entry and
 * its buffer together, because the strings in the entry point into that buffer. Both public
 * functions copy out what they need before the buffer goes.
 */
#include "sys/accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ferrowire::sys {
namespace {

// getpwnam_r and friends need a buffer whose size the system suggests; grow
// it on ERANGE.
template <class Entry, class Lookup>
Result<bool> lookup(Entry& entry, std::vector<char>& buf, Lookup call) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<size_t>(hint) : 4096);
  while (true) {
    Entry* found = nullptr;
    int rc = call(&entry, buf.data(), buf.size(), &found);
    // From 4096 bytes, eight doublings reach 1 MiB; ERANGE at that size is returned as the error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return Fail(SystemError("", rc));
    // With rc 0, a null found means there is no such entry, which the callers word themselves.
    return found != nullptr;
  }
}

}  // namespace

Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
  struct passwd pw {};
  std::vector<char> buf;
  auto found = lookup(pw, buf, [&](struct passwd* e, char* b, size_t n, struct passwd** r) {
    return getpwnam_r(user.c_str(), e, b, n, r);
  });
  if (!found) return Fail(found.error());
  if (!*found) return Fail("user: unknown user " + user);
  UserIds ids{pw.pw_uid, pw.pw_gid};
  if (!group.empty()) {
    struct group gr {};
    std::vector<char> gbuf;
    auto gfound = lookup(gr, gbuf, [&](struct group* e, char* b, size_t n, struct group** r) {
      return getgrnam_r(group.c_str(), e, b, n, r);
    });
    if (!gfound) return Fail(gfound.error());
    if (!*gfound) return Fail("group: unknown group " + group);
    ids.gid = gr.gr_gid;
  }
  return ids;
}

Result<std::string> CurrentUserName() {
  // The real user id, so a set-user-ID start doesn't change the answer.
  uid_t uid = getuid();
  struct passwd pw {};
  std::vector<char> buf;
  auto found = lookup(pw, buf, [&](struct passwd* e, char* b, size_t n, struct passwd** r) {
    return getpwuid_r(uid, e, b, n, r);
  });
  if (!found) return Fail(found.error());
  if (!*found) return Fail("user: unknown userid " + std::to_string(uid));
  return std::string(pw.pw_name);
}

}  // namespace ferrowire::sys
