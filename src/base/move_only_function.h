// MoveOnlyFunction<R(Args...)>: a callable that owns what it captures and
// can only be moved, so that work handed to an event loop can own sockets
// and records. Small callables are kept inline, larger ones on the heap.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace ferrowire {

// Declared but not defined, so a template argument that is not a function signature fails to
// compile.
template <class Signature>
class MoveOnlyFunction;

// Type erasure by hand: storage_ holds the callable or a pointer to it, and ops_ points to the
// functions that know its real type. A null ops_ means empty, and then storage_ holds nothing.
template <class R, class... Args>
class MoveOnlyFunction<R(Args...)> {
 public:
  MoveOnlyFunction() noexcept = default;
  MoveOnlyFunction(std::nullptr_t) noexcept {}

  // Leaving out MoveOnlyFunction itself keeps this template from taking over moves and copies.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MoveOnlyFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  MoveOnlyFunction(F&& f) {
    using D = std::decay_t<F>;
    // A null function or member pointer gives an empty object, so the bool test catches it before
    // a call.
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (f == nullptr) return;
    }
    if constexpr (kInline<D>) {
      ::new (static_cast<void*>(&storage_)) D(std::forward<F>(f));
    } else {
      *reinterpret_cast<D**>(&storage_) = new D(std::forward<F>(f));
    }
    ops_ = &kOps<D>;
  }

  MoveOnlyFunction(MoveOnlyFunction&& other) noexcept { take(other); }
  MoveOnlyFunction& operator=(MoveOnlyFunction&& other) noexcept {
    // Without this test, a self-move would destroy the callable before taking it.
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  MoveOnlyFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  MoveOnlyFunction(const MoveOnlyFunction&) = delete;
  MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;
  ~MoveOnlyFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Calls the held callable; calling an empty one is a bug.
  R operator()(Args... args) { return ops_->call(&storage_, std::forward<Args>(args)...); }

 private:
  // Room for four pointers, 32 bytes on a 64-bit platform, aligned for any standard type.
  struct Storage {
    alignas(std::max_align_t) unsigned char bytes[4 * sizeof(void*)];
  };

  struct Ops {
    R (*call)(Storage*, Args&&...);
    void (*move)(Storage* from, Storage* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(Storage*) noexcept;
  };

  // The move must not throw, because take is noexcept; a callable whose move may throw goes to the
  // heap, where moving copies just the pointer.
  template <class D>
  static constexpr bool kInline = sizeof(D) <= sizeof(Storage) && alignof(D) <= alignof(Storage) &&
                                  std::is_nothrow_move_constructible_v<D>;

  template <class D>
  static D* target(Storage* s) noexcept {
    if constexpr (kInline<D>) {
      return std::launder(reinterpret_cast<D*>(s));
    } else {
      return *reinterpret_cast<D**>(s);
    }
  }

  // One constant table per callable type, so an object carries a single pointer to it.
  template <class D>
  static constexpr Ops kOps{
      [](Storage* s, Args&&... args) -> R { return std::invoke(*target<D>(s), std::forward<Args>(args)...); },
      [](Storage* from, Storage* to) noexcept {
        if constexpr (kInline<D>) {
          D* f = target<D>(from);
          ::new (static_cast<void*>(to)) D(std::move(*f));
          f->~D();
        } else {
          *reinterpret_cast<D**>(to) = target<D>(from);
        }
      },
      [](Storage* s) noexcept {
        if constexpr (kInline<D>) {
          target<D>(s)->~D();
        } else {
          delete target<D>(s);
        }
      },
  };

  // Expects this object to be empty, so assignment calls reset first. The source ends up empty.
  void take(MoveOnlyFunction& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->move(&other.storage_, &storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }

  void reset() noexcept {
    // ops_ is cleared before the callable is destroyed, so a destructor that reaches back to this
    // object finds it empty.
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(&storage_);
  }

  Storage storage_;
  const Ops* ops_ = nullptr;
};

}  // namespace ferrowire
