/*
 * Checks that each kind of RuntimeError (backend, workflow, task and join errors) displays exactly
 * as its inner error's text. It also checks that the workflow-variant queries match only the
 * variant held, and that a non-workflow error gives a null workflow_error().
 */
#include "velmor/runtime/error.h"

#include <gtest/gtest.h>

namespace velmor::runtime {
namespace {

using core::WorkflowError;
using persistence::BackendError;

TEST(RuntimeErrorTest, DisplaysTheInnerTextUnchanged) {
  struct Case {
    RuntimeError error;
    std::string text;
  };
  // An empty TaskError displays as an empty string. A 1500 ms timeout shows as 1.5s. A panic
  // message is shown quoted, with its quotes and newline escaped.
  const Case cases[] = {
      {BackendError::not_found("wf-1"), "Snapshot not found: wf-1"},
      {WorkflowError::Cancelled{std::nullopt, "alice"}, "Workflow cancelled"},
      {WorkflowError::TaskTimedOut{"a", core::Duration::from_millis(1500)},
       "Task 'a' timed out after 1.5s"},
      {TaskError{"ValueError: bad"}, "ValueError: bad"},
      {TaskError{""}, ""},
      {JoinError{7, JoinError::Kind::Cancelled, std::nullopt}, "task 7 was cancelled"},
      {JoinError{7, JoinError::Kind::Panicked, std::nullopt}, "task 7 panicked"},
      {JoinError{7, JoinError::Kind::Panicked, "say \"hi\"\n"},
       "task 7 panicked with message \"say \\\"hi\\\"\\n\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(RuntimeErrorTest, TellsItsWorkflowVariants) {
  RuntimeError waiting = WorkflowError::Waiting{};
  EXPECT_TRUE(waiting.is_workflow<WorkflowError::Waiting>());
  EXPECT_FALSE(waiting.is_workflow<WorkflowError::Paused>());
  RuntimeError task = TaskError{"x"};
  EXPECT_FALSE(task.is_workflow<WorkflowError::Waiting>());
  EXPECT_EQ(task.workflow_error(), nullptr);
}

}  // namespace
}  // namespace velmor::runtime
