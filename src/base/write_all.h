// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

namespace ferrowire {

// Writes all of `data` to `fd`, going on after short writes and EINTR.
// Returns 0 once every byte is written, else the errno of the write that
// failed (EAGAIN on a non-blocking descriptor that is full, EPIPE, ...);
// a write that takes no byte counts as EIO. Bytes written before a failure
// stay written.
int WriteAll(int fd, std::string_view data);

}  // namespace ferrowire
