#include "net/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace ferrowire::net {

namespace {

// Events taken from the kernel per turn; more wait for the next turn.
constexpr int kBatch = 64;

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

// The key of the loop's own eventfd; sockets use (generation << 32 | fd).
constexpr uint64_t kWakeKey = ~uint64_t{0};

uint64_t keyOf(uint32_t gen, int fd) { return uint64_t{gen} << 32 | static_cast<uint32_t>(fd); }

// Slot::ready's bit for a direction, and the events that wake it.
uint8_t readyBit(Readiness r) { return r == Readiness::Read ? 1 : 2; }
uint32_t wanted(Readiness r) { return r == Readiness::Read ? kReadEvents : kWriteEvents; }

}  // namespace

ReadyWait::~ReadyWait() {
  if (loop_ != nullptr) loop_->unlinkQuietly(*this);
}

Watch& Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    reset();
    loop_ = std::exchange(o.loop_, nullptr);
    fd_ = o.fd_;
  }
  return *this;
}

void Watch::reset() {
  if (loop_ == nullptr) return;
  std::exchange(loop_, nullptr)->forget(fd_);
}

void Watch::notReady(Readiness r) {
  if (loop_ != nullptr) loop_->clearReady(fd_, r);
}

void Watch::wake(Readiness r) {
  if (loop_ != nullptr) loop_->wakeWaits(fd_, r);
}

int FdWatch::set(Loop& loop, int fd, bool read, bool write) {
  if (loop_ != nullptr && (loop_ != &loop || fd_ != fd)) stop();
  if (!read && !write) {
    stop();
    return 0;
  }
  return loop.setLevel(*this, fd, read, write);
}

void FdWatch::stop() {
  if (loop_ != nullptr) loop_->stopLevel(*this);
}

void Timer::arm(Loop& loop, Clock::time_point at) {
  if (loop_ != nullptr && loop_ != &loop) cancel();
  at_ = at;
  if (loop_ == nullptr) {
    key_ = at;
    loop.heapPush(*this);
    return;
  }
  // Later: stays where it is until its old time comes (see Loop::runTimers).
  if (at < key_) {
    key_ = at;
    loop_->siftUp(slot_);
  }
}

void Timer::cancel() {
  if (loop_ != nullptr) loop_->heapRemove(*this);
}

Loop::Loop() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    error_ = errno;
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    error_ = errno;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) error_ = errno;
}

Loop::~Loop() {
  shutdown();
  for (Timer* t : heap_) t->loop_ = nullptr;
  heap_.clear();
  for (size_t fd = 0; fd < slots_.size(); ++fd) {
    if (FdWatch* w = slots_[fd].level) w->loop_ = nullptr;
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epfd_ >= 0) ::close(epfd_);
}

void Loop::shutdown() {
  // Nothing will complete any more, and nothing new is taken. Owners are let go only once the lists
  // are empty, since letting them go may close sockets, disarm timers or
  // post work, all of which come back here.
  {
    std::lock_guard lock(remoteMu_);
    ending_ = true;
  }
  std::vector<std::shared_ptr<void>> holds;
  for (;;) {
    for (Slot& s : slots_) {
      while (ReadyWait* op = s.waits) {
        s.waits = op->next_;
        op->next_ = nullptr;
        op->loop_ = nullptr;
        holds.push_back(std::move(op->hold_));
      }
    }
    for (ReadyWait* op : completions_) {
      op->loop_ = nullptr;
      holds.push_back(std::move(op->hold_));
    }
    completions_.clear();
    ready_.clear();
    std::vector<Task> tasks = std::move(posted_);
    posted_.clear();
    {
      std::lock_guard lock(remoteMu_);
      for (Task& t : remote_) tasks.push_back(std::move(t));
      remote_.clear();
    }
    std::list<Delayed> delayed = std::move(delayed_);
    delayed_.clear();
    if (holds.empty() && tasks.empty() && delayed.empty()) break;
    holds.clear();
    tasks.clear();
  }
}

Loop::Slot& Loop::slot(int fd) {
  if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 1);
  return slots_[static_cast<size_t>(fd)];
}

void Loop::wait(Watch& watch, int fd, Readiness r, ReadyWait& op, std::shared_ptr<void> hold) {
  if (ending_) return;  // never completes: its owner is let go
  op.loop_ = this;
  op.hold_ = std::move(hold);
  if (!watch.active()) {
    int err = error_;
    if (fd < 0) err = EBADF;
    if (err == 0) {
      Slot& s = slot(fd);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = keyOf(s.gen, fd);
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) err = errno;
    }
    if (err != 0) {
      // Not a pollable socket, or out of memory: the waiter learns it from
      // the loop, as it would from a failed wait.
      complete(op, err);
      return;
    }
    Slot& s = slot(fd);
    s.in = true;
    s.ready = 0;  // the kernel reports what is ready now as a first event
    watch.loop_ = this;
    watch.fd_ = fd;
    ++registered_;
  }
  Slot& s = slot(fd);
  op.want_ = r;
  op.fd_ = fd;
  op.round_ = round_;
  op.next_ = s.waits;
  s.waits = &op;
  if ((s.ready & readyBit(r)) != 0) {
    // Readiness that came while nobody waited: handed to this wait after
    // the events of the turn (or on the next turn, from posted work).
    s.ready &= static_cast<uint8_t>(~readyBit(r));
    queueReady(fd, r == Readiness::Read ? EPOLLIN : EPOLLOUT);
  }
}

void Loop::queueReady(int fd, uint32_t events) {
  ready_.emplace_back(keyOf(slots_[static_cast<size_t>(fd)].gen, fd), events);
}

void Loop::clearReady(int fd, Readiness r) {
  slots_[static_cast<size_t>(fd)].ready &= static_cast<uint8_t>(~readyBit(r));
}

void Loop::wakeWaits(int fd, Readiness r) {
  for (ReadyWait* op = slots_[static_cast<size_t>(fd)].waits; op != nullptr; op = op->next_) {
    if (op->want_ == r) {
      queueReady(fd, r == Readiness::Read ? EPOLLIN : EPOLLOUT);
      return;
    }
  }
}

bool Loop::unlink(ReadyWait*& head, ReadyWait& op) {
  for (ReadyWait** link = &head; *link != nullptr; link = &(*link)->next_) {
    if (*link == &op) {
      *link = op.next_;
      op.next_ = nullptr;
      return true;
    }
  }
  return false;
}

void Loop::complete(ReadyWait& op, int err) {
  op.fd_ = -1;
  op.mayHideEnd_ = true;
  op.err_ = err;
  completions_.push_back(&op);
}

void Loop::cancel(ReadyWait& op) {
  if (op.loop_ != this || op.fd_ < 0) return;
  if (unlink(slots_[static_cast<size_t>(op.fd_)].waits, op)) complete(op, ECANCELED);
}

void Loop::unlinkQuietly(ReadyWait& op) {
  if (op.fd_ >= 0) {
    unlink(slots_[static_cast<size_t>(op.fd_)].waits, op);
  } else {
    for (ReadyWait*& queued : completions_) {
      if (queued == &op) queued = nullptr;
    }
  }
  op.loop_ = nullptr;
  op.fd_ = -1;
}

void Loop::forget(int fd) {
  Slot& s = slots_[static_cast<size_t>(fd)];
  if (!s.in) return;
  // Before the descriptor closes: a closed one could not be named, and its
  // number may come back as another socket.
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  s.in = false;
  s.ready = 0;
  ++s.gen;  // events already taken for it are stale
  --registered_;
  std::vector<std::shared_ptr<void>> holds;  // let go after the list is done
  while (ReadyWait* op = s.waits) {
    s.waits = op->next_;
    op->next_ = nullptr;
    if (ending_) {
      op->loop_ = nullptr;
      op->fd_ = -1;
      holds.push_back(std::move(op->hold_));
    } else {
      complete(*op, ECANCELED);
    }
  }
}

int Loop::setLevel(FdWatch& w, int fd, bool read, bool write) {
  if (error_ != 0) return error_;
  if (fd < 0) return EBADF;
  Slot& s = slot(fd);
  epoll_event ev{};
  ev.events = (read ? EPOLLIN | EPOLLRDHUP : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.u64 = keyOf(s.gen, fd);
  bool add = w.loop_ == nullptr;
  if (::epoll_ctl(epfd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) return errno;
  if (add) {
    s.in = true;
    s.level = &w;
    w.loop_ = this;
    w.fd_ = fd;
    ++registered_;
  }
  return 0;
}

void Loop::stopLevel(FdWatch& w) {
  Slot& s = slots_[static_cast<size_t>(w.fd_)];
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd_, nullptr);
  s.in = false;
  s.level = nullptr;
  ++s.gen;
  --registered_;
  w.loop_ = nullptr;
  w.fd_ = -1;
}

void Loop::post(Task task) {
  if (ending_) return;
  posted_.push_back(std::move(task));
}

void Loop::postFromAnyThread(Task task) {
  bool wake;
  {
    std::lock_guard lock(remoteMu_);
    if (ending_) return;
    // Only the first task of a batch needs to wake the loop: it takes the
    // whole queue at once.
    wake = remote_.empty();
    remote_.push_back(std::move(task));
  }
  if (wake && wakeFd_ >= 0) {
    uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void Loop::postAt(Clock::time_point at, Task task) {
  if (ending_) return;
  Delayed& d = delayed_.emplace_back(this, std::move(task));
  d.self = std::prev(delayed_.end());
  d.timer.arm(*this, at);
}

void Loop::onDelayed(void* delayed, int) {
  auto* d = static_cast<Delayed*>(delayed);
  Task task = std::move(d->task);
  d->loop->delayed_.erase(d->self);
  task();
}

void Loop::stop() {
  stop_.store(true, std::memory_order_release);
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void Loop::run() {
  while (runOnce()) {
  }
}

void Loop::runRemote() {
  uint64_t count;
  while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  {
    // After the read: a task queued from here on writes the eventfd again.
    std::lock_guard lock(remoteMu_);
    remoteRunning_.swap(remote_);
  }
  for (Task& t : remoteRunning_) t();
  remoteRunning_.clear();
}

int Loop::timeoutMs(std::optional<Clock::duration> maxWait) const {
  if (!posted_.empty() || !completions_.empty() || !ready_.empty()) return 0;
  std::optional<Clock::duration> wait = maxWait;
  if (!heap_.empty()) {
    Clock::duration untilTimer = heap_.front()->key_ - Clock::now();
    if (!wait || untilTimer < *wait) wait = untilTimer;
  }
  if (!wait) return -1;
  if (*wait <= Clock::duration::zero()) return 0;
  // Rounded up: waking early would only mean another turn for nothing.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool Loop::runOnce(std::optional<Clock::duration> maxWait) {
  if (stop_.exchange(false, std::memory_order_acq_rel)) return false;
  epoll_event events[kBatch];
  int n = 0;
  if (epfd_ >= 0) {
    n = ::epoll_wait(epfd_, events, kBatch, timeoutMs(maxWait));
    if (n < 0) n = 0;  // EINTR: a turn with no events
  }
  now_ = Clock::now();
  // Work from other threads first: a reload's new settings apply to the
  // connections whose events came with it.
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeKey) runRemote();
  }
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 != kWakeKey) dispatch(events[i].data.u64, events[i].events);
  }
  // Readiness the kernel will not report again, queued before now; what
  // its callbacks queue waits for the next turn.
  readyRunning_.swap(ready_);
  for (auto [key, events] : readyRunning_) dispatch(key, events, /*unsure=*/true);
  readyRunning_.clear();
  runTimers();
  // Waits that ended without their socket getting ready. A callback may
  // queue more, or drop a queued one (its entry is then null).
  for (size_t i = 0; i < completions_.size(); ++i) {
    ReadyWait* op = std::exchange(completions_[i], nullptr);
    if (op == nullptr) continue;
    op->loop_ = nullptr;
    std::shared_ptr<void> hold = std::move(op->hold_);
    op->cb_(op->ctx_, op->tag_, op->err_);
  }
  completions_.clear();
  // Work posted during this turn's tasks waits for the next turn.
  running_.swap(posted_);
  for (Task& t : running_) t();
  running_.clear();
  return !stop_.exchange(false, std::memory_order_acq_rel);
}

void Loop::dispatch(uint64_t key, uint32_t events, bool unsure) {
  int fd = static_cast<int>(key & 0xffffffffu);
  uint32_t gen = static_cast<uint32_t>(key >> 32);
  {
    Slot& s = slots_[static_cast<size_t>(fd)];
    if (!s.in || s.gen != gen) return;
    if (s.level != nullptr) {
      FdWatch& w = *s.level;
      w.cb_(w.ctx_, fd, (events & kReadEvents) != 0, (events & kWriteEvents) != 0);
      return;
    }
  }
  // Waits that begin while this event is handed out (a waiter that tried,
  // got EAGAIN and waits again) belong to the next event.
  uint64_t round = ++round_;
  {
    // Marked before any callback runs, so that one that says EAGAIN clears
    // it; a wait handed the event takes its mark.
    Slot& s = slots_[static_cast<size_t>(fd)];
    if ((events & kReadEvents) != 0) s.ready |= readyBit(Readiness::Read);
    if ((events & kWriteEvents) != 0) s.ready |= readyBit(Readiness::Write);
  }
  for (;;) {
    Slot& s = slots_[static_cast<size_t>(fd)];  // callbacks may grow the table
    if (!s.in || s.gen != gen) return;
    ReadyWait** link = &s.waits;
    ReadyWait* op;
    while ((op = *link) != nullptr) {
      if (op->round_ < round && (events & wanted(op->want_)) != 0) break;
      link = &op->next_;
    }
    if (op == nullptr) return;
    *link = op->next_;
    s.ready &= static_cast<uint8_t>(~readyBit(op->want_));
    op->next_ = nullptr;
    op->loop_ = nullptr;
    op->fd_ = -1;
    op->mayHideEnd_ = unsure || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    // The owner may end inside the callback or right after it.
    std::shared_ptr<void> hold = std::move(op->hold_);
    op->cb_(op->ctx_, op->tag_, 0);
  }
}

bool Loop::before(const Timer* a, const Timer* b) {
  if (a->key_ != b->key_) return a->key_ < b->key_;
  return a->seq_ < b->seq_;
}

void Loop::place(size_t i, Timer* t) {
  heap_[i] = t;
  t->slot_ = i;
}

void Loop::siftUp(size_t i) {
  Timer* t = heap_[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!before(t, heap_[parent])) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, t);
}

void Loop::siftDown(size_t i) {
  Timer* t = heap_[i];
  size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], t)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, t);
}

void Loop::heapPush(Timer& t) {
  t.loop_ = this;
  t.seq_ = ++timerSeq_;
  heap_.push_back(&t);
  t.slot_ = heap_.size() - 1;
  siftUp(t.slot_);
}

void Loop::heapRemove(Timer& t) {
  size_t i = t.slot_;
  t.loop_ = nullptr;
  Timer* last = heap_.back();
  heap_.pop_back();
  if (last == &t) return;
  place(i, last);
  if (i > 0 && before(last, heap_[(i - 1) / 2])) {
    siftUp(i);
  } else {
    siftDown(i);
  }
}

void Loop::runTimers() {
  Clock::time_point now = now_;
  // Timers armed by the callbacks of this turn wait for the next turn, so
  // that one re-armed for a time already passed cannot hold the loop.
  uint64_t armedBefore = timerSeq_;
  while (!heap_.empty()) {
    Timer* t = heap_.front();
    if (t->key_ > now || t->seq_ > armedBefore) return;
    if (t->at_ > now) {
      // Moved later since it was placed: to its real time now.
      t->key_ = t->at_;
      siftDown(0);
      continue;
    }
    heapRemove(*t);
    // The owner may end inside the callback: nothing of t is used after it.
    t->cb_(t->ctx_, t->tag_);
  }
}

}  // namespace ferrowire::net
