#pragma once
// TaskEnd and WalkInterrupted: how a walk that is stopped (the program is
// asked to stop: Ctrl-C, sys.exit()) learns that the task it was waiting for
// still runs, on a helper thread that the interrupt cannot stop, and keeps
// its hold on the run until that task has returned. Letting the hold go at
// once would let another runner run the same task alongside it.
//
// The handshake between the interrupted caller and the helper thread: the
// helper calls begin() before it starts the task, and end() once the task
// has returned; the caller, interrupted, calls abandon(). Exactly one of
// begin() and abandon() wins: a helper that begins after the caller gave up
// is told not to run the task at all, and a caller that gives up after the
// helper began is told to wait for end().
//
// Thread-safe: all members may be called concurrently.

#include <functional>
#include <memory>
#include <mutex>

namespace velmor::runtime {

class TaskEnd {
 public:
  // The helper is about to run the task: true, unless the caller gave up
  // first (the helper must then not run it).
  bool begin();
  // The task has returned (or was never run): runs what waits for it, on
  // this thread.
  void end();
  // The interrupted caller gives up waiting: true when the task runs (the
  // helper began and has not ended yet), false when it never will or has
  // ended already.
  bool abandon();
  // Runs `then` once the task has ended: at once, on this thread, when it
  // has; otherwise on the thread that calls end(). At most one waits.
  void on_end(std::function<void()> then);

 private:
  enum class State : unsigned char { Pending, Running, Abandoned, Ended };
  std::mutex mu_;
  // Guarded by mu_.
  State state_ = State::Pending;
  std::function<void()> then_;
};

// Thrown through a walk when the program is asked to stop rather than a task
// failing (the binding derives its own type from it). The walk unwinds with
// no attempt recorded. When the task still runs on another thread,
// `still_running` says when it returns: the run's hold is kept, and renewed,
// until then, and released after; the task's result is not saved.
struct WalkInterrupted {
  std::shared_ptr<TaskEnd> still_running;
};

}  // namespace velmor::runtime
