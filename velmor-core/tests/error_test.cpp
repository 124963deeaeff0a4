/*
 * Checks WorkflowError, a value holding one of several named error structs. For each variant,
 * display and to_string must give the same message, and variant_name the struct's name. Messages
 * show optional reasons, UTC timestamps with only as many fractional digits as needed, and
 * durations in the largest unit that fits. Typed access and field-wise equality are checked as
 * well.
 */
#include "velmor/core/error.h"

#include <gtest/gtest.h>

namespace velmor::core {
namespace {

using E = WorkflowError;

// from_unix's result is dereferenced without a check, so callers pass only in-range values.
DateTime at(std::int64_t secs, std::uint32_t nanos = 0) {
  return *DateTime::from_unix(secs, nanos);
}

TEST(WorkflowErrorDisplay, EveryVariantHasItsText) {
  // A whole-second Unix time used as the base of every Waiting case.
  constexpr std::int64_t kWake = 1'797'157'800;  // 2026-12-13T10:30:00Z
  // The error, the variant name it must report and its exact message.
  struct Case {
    WorkflowError error;
    const char* name;
    const char* text;
  };
  // A Cancelled or Paused reason shows only when present, and an empty reason still prints ": ";
  // the second field is never shown. A Waiting fraction uses 3, 6 or 9 digits: 250'000'000 ns
  // gives .250, 1'000 ns gives .000001 and 5 ns gives .000000005. Durations use the largest whole
  // unit: 1'250'000 ns gives 1.25ms. AwaitingSignal's message leaves its time out.
  const Case cases[] = {
      {E::DuplicateTaskId{"a"}, "DuplicateTaskId", "Duplicate task id: 'a'"},
      {E::TaskNotFound{"charge"}, "TaskNotFound", "Task 'charge' not found in registry"},
      {E::TaskNotImplemented{"charge"}, "TaskNotImplemented",
       "Task 'charge' has no implementation"},
      {E::DefinitionMismatch{"abc", "def"}, "DefinitionMismatch",
       "Workflow definition mismatch: expected hash 'abc', found 'def'"},
      {E::Cancelled{}, "Cancelled", "Workflow cancelled"},
      {E::Cancelled{std::nullopt, "ops"}, "Cancelled", "Workflow cancelled"},
      {E::Cancelled{"maintenance", "ops"}, "Cancelled", "Workflow cancelled: maintenance"},
      {E::Paused{}, "Paused", "Workflow paused"},
      {E::Paused{"", std::nullopt}, "Paused", "Workflow paused: "},
      {E::Paused{"maintenance", "ops"}, "Paused", "Workflow paused: maintenance"},
      {E::EmptyFork{}, "EmptyFork", "Fork has no branches and no join task"},
      {E::TaskPanicked{"index out of bounds"}, "TaskPanicked",
       "Task panicked: index out of bounds"},
      {E::CannotResume{"workflow not in progress"}, "CannotResume",
       "Cannot resume workflow: workflow not in progress"},
      {E::Deserialization{"bad"}, "Deserialization", "Deserialization error: bad"},
      {E::BranchNotFound{"b"}, "BranchNotFound", "Branch 'b' not found"},
      {E::Waiting{at(kWake)}, "Waiting", "Workflow waiting until 2026-12-13 10:30:00 UTC"},
      {E::Waiting{at(kWake, 250'000'000)}, "Waiting",
       "Workflow waiting until 2026-12-13 10:30:00.250 UTC"},
      {E::Waiting{at(kWake, 1'000)}, "Waiting",
       "Workflow waiting until 2026-12-13 10:30:00.000001 UTC"},
      {E::Waiting{at(kWake, 5)}, "Waiting",
       "Workflow waiting until 2026-12-13 10:30:00.000000005 UTC"},
      {E::Waiting{DateTime::max()}, "Waiting",
       "Workflow waiting until +262142-12-31 23:59:59.999999999 UTC"},
      {E::TaskTimedOut{"a", Duration::from_millis(1500)}, "TaskTimedOut",
       "Task 'a' timed out after 1.5s"},
      {E::TaskTimedOut{"a", Duration::from_millis(500)}, "TaskTimedOut",
       "Task 'a' timed out after 500ms"},
      {E::TaskTimedOut{"a", Duration::from_secs(30)}, "TaskTimedOut",
       "Task 'a' timed out after 30s"},
      {E::TaskTimedOut{"a", Duration::from_nanos(1'250'000)}, "TaskTimedOut",
       "Task 'a' timed out after 1.25ms"},
      {E::TaskTimedOut{"a", Duration::from_nanos(3'000)}, "TaskTimedOut",
       "Task 'a' timed out after 3\u00b5s"},
      {E::TaskTimedOut{"a", Duration{}}, "TaskTimedOut", "Task 'a' timed out after 0ns"},
      {E::AwaitingSignal{"wait_1", "approved", at(kWake)}, "AwaitingSignal",
       "Workflow awaiting signal 'approved' at node 'wait_1'"},
      {E::SignalConsumed{}, "SignalConsumed", "Signal consumed (internal)"},
  };
  // Each case goes through all three accessors, so display and to_string cannot drift apart.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.variant_name(), c.name);
  }
}

TEST(WorkflowErrorValue, CarriesItsFields) {
  WorkflowError e = E::AwaitingSignal{"wait_1", "approved", std::nullopt};
  // get_if returns a pointer to the held struct, or null when another variant is held.
  ASSERT_TRUE(e.is<E::AwaitingSignal>());
  EXPECT_EQ(e.get_if<E::AwaitingSignal>()->signal_id, "wait_1");
  EXPECT_EQ(e.get_if<E::Waiting>(), nullptr);
  // Equality compares fields, so the timestamp in the next case alone makes the errors unequal.
  EXPECT_EQ(e, WorkflowError(E::AwaitingSignal{"wait_1", "approved", std::nullopt}));
  EXPECT_NE(e, WorkflowError(E::AwaitingSignal{"wait_1", "approved", at(1)}));
}

}  // namespace
}  // namespace velmor::core
