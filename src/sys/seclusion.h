// Keeping what the background copy holds (keys, pass phrases) to itself:
// no core file, no debugger attach or /proc memory access by other
// processes of its account, no terminal to read from or be signalled by.
#pragma once

#include "base/result.h"

namespace ferrowire::sys {

// Makes the process non-dumpable (no core file; ptrace and /proc/PID/mem
// closed to other processes of the same account, its /proc files owned by
// root) and sets both core file size limits to 0. A change of user id
// turns the dumpable flag back to the system default (fs.suid_dumpable):
// call again after one.
Status MakeUndumpable();

// Points standard input at /dev/null, so that nothing of a terminal or pipe
// the process was started from can be read any more.
Status ReleaseStandardInput();

// Leaves the controlling terminal, when there is one: a new session, or
// TIOCNOTTY for a session or process group leader, which cannot start one.
// Fails when /dev/tty still opens afterwards.
Status LeaveControllingTerminal();

}  // namespace ferrowire::sys
