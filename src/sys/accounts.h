// Account database look-ups.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace ferrowire::sys {

struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Numeric ids of account `user` and of group `group` (the account's primary
// group when `group` is empty).
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// Login name of the account that runs the process.
Result<std::string> CurrentUserName();

}  // namespace ferrowire::sys
