#include "net/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace ferrowire::net {

PipePool::~PipePool() {
  for (Pipe& p : idle_) DestroyPipe(p);
}

Pipe PipePool::take() {
  takenSinceTrim_ = true;
  if (!idle_.empty()) {
    Pipe p = idle_.back();
    idle_.pop_back();
    return p;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  return Pipe{fds[0], fds[1]};
}

void PipePool::give(Pipe& p) {
  if (!p) return;
  if (idle_.size() < keep_) {
    idle_.push_back(p);
    p = Pipe{};
  } else {
    DestroyPipe(p);
  }
}

bool PipePool::trim() {
  if (!takenSinceTrim_) {
    for (Pipe& p : idle_) DestroyPipe(p);
    idle_.clear();
  }
  takenSinceTrim_ = false;
  return !idle_.empty();
}

void DestroyPipe(Pipe& p) {
  if (p.readFd >= 0) ::close(p.readFd);
  if (p.writeFd >= 0) ::close(p.writeFd);
  p = Pipe{};
}

}  // namespace ferrowire::net
