/*
 * Tracks a task through the states Pending, Running, Ended and Abandoned under a lock. A callback
 * given to on_end runs when the task ends, or at once if it has already ended or was abandoned.
 */
#include "velmor/runtime/task_end.h"

#include <utility>

namespace velmor::runtime {

bool TaskEnd::begin() {
  std::scoped_lock lock(mu_);
  if (state_ != State::Pending) return false;
  state_ = State::Running;
  return true;
}

void TaskEnd::end() {
  std::function<void()> then;
  {
    std::scoped_lock lock(mu_);
    state_ = State::Ended;
    then = std::exchange(then_, nullptr);
  }
  // The callback runs outside the lock, so it may call back into this object.
  if (then) then();
}

bool TaskEnd::abandon() {
  std::scoped_lock lock(mu_);
  if (state_ == State::Pending) state_ = State::Abandoned;
  // True only once the task has begun: its end is still to come.
  return state_ == State::Running;
}

void TaskEnd::on_end(std::function<void()> then) {
  {
    std::scoped_lock lock(mu_);
    if (state_ != State::Ended && state_ != State::Abandoned) {
      then_ = std::move(then);
      return;
    }
  }
  then();
}

}  // namespace velmor::runtime
