// A worker's event loop: one epoll instance, the worker's timers and the
// work handed to it, run by one thread.
//
// Sockets: a socket is added to the epoll instance on its first wait,
// edge-triggered for reading and writing, and stays until its Watch ends
// (before the socket closes), so a wait costs no system call.
//
// Readiness is never lost. The loop remembers, per socket and direction,
// that the socket is ready: an event that no pending wait takes marks it,
// and the socket's user clears it when a call on the socket says EAGAIN
// (Watch::notReady; the connection calls in net/conn.h do it). A wait that
// starts while its direction is marked is handed the readiness at once
// (from the loop, in the same turn, never from inside wait()). So a waiter
// may wait after EAGAIN, after a short read that took everything (see
// ReadyWait::mayHideEnd), or without having tried at all: an event that
// came meanwhile is not missed. A wake-up may still come for nothing (the
// bytes were taken since); the waiter then tries, gets EAGAIN and waits
// anew.
//
// Bytes can also reach a user-space buffer without an event: a TLS layer
// whose write had to read the socket (a handshake that finished inside
// it, a renegotiation, a key update) may hold the peer's next records.
// Whoever took them wakes the socket's other readers (Watch::wake), which
// the kernel will never tell again.
//
// Timers live in a heap inside the loop; epoll_wait sleeps until the nearest
// one. Moving an armed timer later costs nothing: it is put back in place
// only when its old time comes, so a deadline pushed back on every byte
// does no work until it is nearly due.
//
// Work posted from the loop's own thread runs on the next turn; work posted
// from other threads goes through a locked queue and one eventfd, and runs
// before the socket events of the turn that notices it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/move_only_function.h"

namespace ferrowire::net {

using Clock = std::chrono::steady_clock;

enum class Readiness { Read, Write };

class Loop;

// One pending wait at a time; reusable once its callback has run. The
// owner, held in `hold` while the wait is pending, must outlive the object.
class ReadyWait {
 public:
  // ctx and tag are passed back; err is 0 when the socket is ready (or
  // erred or hung up: the next call on it says which), ECANCELED when the
  // wait was cancelled or its socket left the loop, or the errno of a
  // registration the kernel refused.
  using Callback = void (*)(void* ctx, int tag, int err);

  ReadyWait(Callback cb, void* ctx, int tag) : cb_(cb), ctx_(ctx), tag_(tag) {}
  ReadyWait(const ReadyWait&) = delete;
  ReadyWait& operator=(const ReadyWait&) = delete;
  // Drops a wait still pending without calling back (only when its loop
  // ends first, or its owner gave it no hold).
  ~ReadyWait();

  bool pending() const { return loop_ != nullptr; }
  // After a wake-up: whether it also reported the peer's end of sending, a
  // hang-up or an error, which may be waiting behind the bytes there are.
  // Without one, a read that comes back short has taken everything: no
  // further read is needed before the next wait. True before any wake-up.
  bool mayHideEnd() const { return mayHideEnd_; }

 private:
  friend class Loop;
  Callback cb_;
  void* ctx_;
  int tag_;
  bool mayHideEnd_ = true;
  Loop* loop_ = nullptr;  // set while pending
  Readiness want_ = Readiness::Read;
  int fd_ = -1;                // the socket waited for; -1 once completion is queued
  int err_ = 0;                // the result of a queued completion
  uint64_t round_ = 0;         // the loop's dispatch round when the wait began
  ReadyWait* next_ = nullptr;  // the socket's other pending waits
  std::shared_ptr<void> hold_;
};

// A socket's registration with a loop; empty until the socket's first
// wait. Must end before the socket closes (declare it after the socket, or
// reset it first) and before the loop ends.
class Watch {
 public:
  Watch() = default;
  Watch(Watch&& o) noexcept : loop_(std::exchange(o.loop_, nullptr)), fd_(o.fd_) {}
  Watch& operator=(Watch&& o) noexcept;
  ~Watch() { reset(); }

  // Removes the socket from the loop; its pending waits complete with
  // ECANCELED (from the loop, not from inside this call).
  void reset();
  bool active() const { return loop_ != nullptr; }

  // A call on the socket said EAGAIN for `r`: the next wait for `r` waits
  // for a new event. Nothing before the socket's first wait.
  void notReady(Readiness r);
  // Input for the socket's readers now sits where no event tells of it
  // (a layer's buffer): its pending waits for `r` are woken, from the loop,
  // as an event would wake them. Nothing when none is pending: a reader
  // tries before it first waits, and every later wait follows a try.
  void wake(Readiness r);

 private:
  friend class Loop;
  Loop* loop_ = nullptr;
  int fd_ = -1;
};

// A descriptor watched level-triggered: told on every turn while it is
// readable or writable, as asked. For code that owns its descriptors and
// only says what it is waiting for (the resolver). Not for sockets that
// also use Watch.
class FdWatch {
 public:
  using Callback = void (*)(void* ctx, int fd, bool readable, bool writable);

  FdWatch(Callback cb, void* ctx) : cb_(cb), ctx_(ctx) {}
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;
  ~FdWatch() { stop(); }

  // Watches `fd` for what is asked; neither stops watching. One descriptor
  // per FdWatch; a new one replaces the old. 0, or the errno of epoll_ctl.
  int set(Loop& loop, int fd, bool read, bool write);
  // Must happen before the descriptor closes.
  void stop();
  int fd() const { return fd_; }

 private:
  friend class Loop;
  Callback cb_;
  void* ctx_;
  Loop* loop_ = nullptr;
  int fd_ = -1;
};

// Calls back once at (or soon after) its time, on its loop's thread. It
// belongs to its owner: destroying it disarms it.
class Timer {
 public:
  using Callback = void (*)(void* ctx, int tag);

  Timer(Callback cb, void* ctx, int tag = 0) : cb_(cb), ctx_(ctx), tag_(tag) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // Sets the time; an armed timer keeps its loop. A time already passed
  // fires on the loop's next turn, never from inside this call.
  void arm(Loop& loop, Clock::time_point at);
  void cancel();
  bool armed() const { return loop_ != nullptr; }
  Clock::time_point expiry() const { return at_; }

 private:
  friend class Loop;
  Callback cb_;
  void* ctx_;
  int tag_;
  Loop* loop_ = nullptr;   // set while armed
  size_t slot_ = 0;        // place in the loop's heap
  uint64_t seq_ = 0;       // arming order, for timers due at the same time
  Clock::time_point at_{};   // when it is due
  Clock::time_point key_{};  // its place in the heap: at_ or earlier
};

class Loop {
 public:
  using Task = MoveOnlyFunction<void()>;

  Loop();
  // Lets go of everything still pending (see shutdown), then closes.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // 0, or the errno of a failed epoll_create1 or eventfd; a loop that
  // failed fails every wait with that errno.
  int error() const { return error_; }

  // Calls op's callback once socket `fd` is ready for `r`, or when the
  // socket errs or hangs up; in this turn when readiness for `r` is
  // remembered (see above). Registers the socket in `watch` on its first
  // wait. `hold` is kept until the callback has run.
  void wait(Watch& watch, int fd, Readiness r, ReadyWait& op, std::shared_ptr<void> hold);
  // Ends a pending wait: its callback runs from the loop with ECANCELED.
  // Nothing when the wait is not pending.
  void cancel(ReadyWait& op);

  // Runs `task` on this loop's next turn. From the loop's thread only.
  void post(Task task);
  // Runs `task` on the loop's thread soon: in the turn that notices it,
  // before that turn's socket events. From any thread.
  void postFromAnyThread(Task task);

  // Runs `task` on the loop's thread at `at`. From the loop's thread. Work
  // that only its time ends (a pause before trying again); shutdown()
  // drops it unrun.
  void postAt(Clock::time_point at, Task task);

  // Runs turns until stop(). From the loop's thread.
  void run();
  // Makes run() return after the turn in progress. From any thread.
  void stop();
  // Ends the loop's work for good: pending waits and posted work are
  // dropped without running, letting go of their owners; new waits and
  // posts are dropped too. Timers stay until disarmed. For the owner of
  // the loop, before it destroys what those owners use.
  void shutdown();

  // One turn: waits at most `maxWait` (none: until something happens) for
  // events, then hands out events, due timers and posted work. Returns
  // false when stop() was called.
  bool runOnce(std::optional<Clock::duration> maxWait = std::nullopt);

  // The time the current turn began (after epoll_wait returned); cheaper
  // than Clock::now() for deadlines pushed back on every step.
  Clock::time_point now() const { return now_; }

  size_t registered() const { return registered_; }
  size_t timers() const { return heap_.size(); }

 private:
  friend class Watch;
  friend class FdWatch;
  friend class Timer;
  friend class ReadyWait;

  struct Slot {
    uint32_t gen = 0;            // bumped when the descriptor leaves
    bool in = false;             // registered
    uint8_t ready = 0;           // readiness no wait has taken (readyBit)
    ReadyWait* waits = nullptr;  // pending waits, newest first
    FdWatch* level = nullptr;    // a level-triggered watcher instead
  };

  Slot& slot(int fd);
  void forget(int fd);
  int setLevel(FdWatch& w, int fd, bool read, bool write);
  void stopLevel(FdWatch& w);
  // Hands `events` of socket `key` to its waits; `unsure`: not from the
  // kernel (remembered or a layer's), so it tells nothing of an end.
  void dispatch(uint64_t key, uint32_t events, bool unsure = false);
  void queueReady(int fd, uint32_t events);
  void clearReady(int fd, Readiness r);
  void wakeWaits(int fd, Readiness r);
  void complete(ReadyWait& op, int err);
  void unlinkQuietly(ReadyWait& op);
  static bool unlink(ReadyWait*& head, ReadyWait& op);
  void runRemote();
  void runTimers();
  int timeoutMs(std::optional<Clock::duration> maxWait) const;

  // The timer heap (earliest key_ first).
  static bool before(const Timer* a, const Timer* b);
  void heapPush(Timer& t);
  void heapRemove(Timer& t);
  void siftUp(size_t i);
  void siftDown(size_t i);
  void place(size_t i, Timer* t);

  int epfd_ = -1;
  int wakeFd_ = -1;  // eventfd, written when the remote queue fills
  int error_ = 0;
  std::vector<Slot> slots_;  // by descriptor number
  size_t registered_ = 0;
  uint64_t round_ = 0;
  Clock::time_point now_ = Clock::now();

  std::vector<ReadyWait*> completions_;  // cancelled or refused waits
  // Readiness handed out after the turn's events: remembered readiness a
  // new wait found, and layers' wakes (key and events, as epoll gives them).
  std::vector<std::pair<uint64_t, uint32_t>> ready_;
  std::vector<std::pair<uint64_t, uint32_t>> readyRunning_;
  std::vector<Task> posted_;
  std::vector<Task> running_;  // the turn's posted work, reused

  struct Delayed {
    Loop* loop;
    Timer timer;
    Task task;
    std::list<Delayed>::iterator self;
    Delayed(Loop* l, Task t) : loop(l), timer(&Loop::onDelayed, this), task(std::move(t)) {}
  };
  static void onDelayed(void* delayed, int);
  std::list<Delayed> delayed_;  // postAt's work, soonest not first

  std::vector<Timer*> heap_;
  uint64_t timerSeq_ = 0;

  std::mutex remoteMu_;
  std::vector<Task> remote_;  // under remoteMu_
  std::vector<Task> remoteRunning_;
  std::atomic<bool> stop_{false};
  bool ending_ = false;  // in the destructor: nothing new is taken
};

}  // namespace ferrowire::net
