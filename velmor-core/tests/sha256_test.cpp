/*
 * Tests the SHA hashing helpers in three ways. One-shot hex digests are compared with reference
 * values, and input streamed in pieces must match a one-shot digest. A hasher must also throw
 * Panic when it is used after finishing or after being moved from.
 */
#include "velmor/core/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "velmor/core/panic.h"

namespace velmor::core {
namespace {

// Reference digests computed with Python's hashlib.
TEST(ShaHasherTest, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha384_hex("abc"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca"
            "134c825a7");
}

TEST(ShaHasherTest, StreamedPiecesEqualOneShot) {
  ShaHasher hasher = ShaHasher::sha256();
  const std::string chunk(1000, 'a');
  // One million 'a' bytes are fed in 1000-byte pieces, and the empty update after them adds
  // nothing to the digest.
  for (int i = 0; i < 1000; ++i) hasher.update(chunk);
  hasher.update("");
  EXPECT_EQ(hasher.finish(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(ShaHasherTest, UseAfterFinishPanics) {
  ShaHasher hasher;
  hasher.update("x");
  (void)hasher.finish();
  EXPECT_THROW(hasher.update("y"), Panic);
  EXPECT_THROW((void)hasher.finish(), Panic);

  ShaHasher moved_from;
  ShaHasher target = std::move(moved_from);
  // A moved-from hasher panics like a finished one. The target carries on and gives a 64-character
  // hex digest.
  EXPECT_THROW(moved_from.update("y"), Panic);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.finish().size(), 64u);
}

}  // namespace
}  // namespace velmor::core
