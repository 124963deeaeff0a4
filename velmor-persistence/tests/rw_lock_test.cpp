/*
 * Tests RwLock's guards: two read guards can be held together, an exception escaping a write
 * section poisons the lock so every later read or write guard tests false, and exceptions caught
 * inside a write section or escaping a read section leave it usable.
 */
#include "rw_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "velmor/core/panic.h"

namespace velmor::persistence {
namespace {

TEST(RwLock, ReadersShareTheLock) {
  RwLock<int> lock;
  auto first = lock.read();
  auto second = lock.read();  // would block forever if readers excluded each other
  ASSERT_TRUE(first && second);
  EXPECT_EQ(**first, 0);
}

TEST(RwLock, AnExceptionEscapingAWriteSectionPoisonsForGood) {
  RwLock<int> lock;
  EXPECT_THROW(
      {
        auto guard = lock.write();
        ASSERT_TRUE(guard);
        **guard = 7;
        core::panic("inside");
      },
      core::Panic);
  EXPECT_TRUE(lock.is_poisoned());
  // Once the lock is poisoned, its guards come back false, and a repeated read still does, so
  // poisoning does not clear after one refusal.
  EXPECT_FALSE(lock.read());
  EXPECT_FALSE(lock.write());
  EXPECT_FALSE(lock.read());
}

TEST(RwLock, ExceptionsThatDoNotEscapeTheWriterLeaveTheLockSound) {
  RwLock<int> lock;
  {
    auto guard = lock.write();
    ASSERT_TRUE(guard);
    try {
      throw std::runtime_error("handled inside the section");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_THROW(
      {
        auto guard = lock.read();
        ASSERT_TRUE(guard);
        throw std::runtime_error("escapes a read section");
      },
      std::runtime_error);
  EXPECT_FALSE(lock.is_poisoned());
  auto guard = lock.write();
  EXPECT_TRUE(guard);
}

}  // namespace
}  // namespace velmor::persistence
