/*
 * Checks the exact display text of several BackendError kinds, including messages composed with
 * the messages helpers, so the strings other tests compare against stay fixed.
 */
#include "velmor/persistence/errors.h"

#include <gtest/gtest.h>

#include "velmor/persistence/messages.h"

namespace velmor::persistence {
namespace {

TEST(BackendError, DisplayTextsOfEveryKind) {
  struct Case {
    BackendError error;
    const char* display;
  };
  const Case cases[] = {
      {BackendError::not_found("i1"), "Snapshot not found: i1"},
      {BackendError::serialization("bad json"), "Serialization error: bad json"},
      {BackendError::backend(messages::lock_error(messages::kPoisonedLock)),
       "Backend error: Lock error: poisoned lock: another task failed inside"},
      {BackendError::cannot_cancel("Completed"), "Cannot cancel workflow in state: Completed"},
      {BackendError::cannot_pause("Cancelled"), "Cannot pause workflow in state: Cancelled"},
      {BackendError::cannot_pause(messages::not_paused("InProgress")),
       "Cannot pause workflow in state: Workflow is not paused (current state: \"InProgress\")"},
      {BackendError::backend(messages::claim_owned_by_other("w1")),
       "Backend error: Claim owned by different worker: w1"},
      {BackendError::not_found(messages::claim_key_text("i1", "t1")), "Snapshot not found: i1:t1"},
  };
  // EXPECT_EQ is non-fatal, so every case is compared even after one mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

}  // namespace
}  // namespace velmor::persistence
