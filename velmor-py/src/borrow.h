#pragma once
// BorrowFlag: the readers-share, writer-excludes guard on the C++ value inside
// each of the module's objects.
//
// How to use: `auto r = obj->flag.shared();` before reading the value,
// `auto w = obj->flag.exclusive();` before changing it; each returns a guard
// (released when it goes out of scope) or PyResult's failure with RuntimeError
// "Already mutably borrowed" (a read during a change) or "Already borrowed" (a
// change while the object is held). A conflict can only come from Python code
// that runs inside an argument conversion, or from another thread while a
// holder has released the interpreter lock; the counter is atomic for the
// latter.
//
// Thread-safe: all members may be called concurrently.

#include <atomic>
#include <utility>

#include "messages.h"
#include "py_error.h"

namespace velmor::py {

class BorrowFlag {
 public:
  class Shared {
   public:
    Shared(Shared&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
      if (flag_ != nullptr) flag_->count_.fetch_sub(1, std::memory_order_release);
    }

   private:
    friend class BorrowFlag;
    explicit Shared(BorrowFlag* flag) : flag_(flag) {}
    BorrowFlag* flag_;
  };

  class Exclusive {
   public:
    Exclusive(Exclusive&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
      if (flag_ != nullptr) flag_->count_.store(0, std::memory_order_release);
    }

   private:
    friend class BorrowFlag;
    explicit Exclusive(BorrowFlag* flag) : flag_(flag) {}
    BorrowFlag* flag_;
  };

  BorrowFlag() = default;
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  [[nodiscard]] PyResult<Shared> shared() {
    long current = count_.load(std::memory_order_relaxed);
    do {
      if (current == kExclusive) {
        return set_error(PyExc_RuntimeError, messages::kAlreadyMutablyBorrowed);
      }
    } while (!count_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return Shared(this);
  }

  [[nodiscard]] PyResult<Exclusive> exclusive() {
    long expected = 0;
    if (!count_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return set_error(PyExc_RuntimeError, messages::kAlreadyBorrowed);
    }
    return Exclusive(this);
  }

 private:
  static constexpr long kExclusive = -1;
  // 0: free; n > 0: n readers; kExclusive: one writer.
  std::atomic<long> count_{0};
};

}  // namespace velmor::py
