// InMemoryStress: many threads on one in-memory store at once, the way
// workers, durable runs and control calls share it. Meant to run under
// ThreadSanitizer as well as plainly; it checks that every task ran exactly
// once and every workflow ended, whatever the interleaving.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store_fixtures.h"
#include "velmor/persistence/in_memory.h"

namespace velmor::persistence {
namespace {

using core::ExecutionPosition;
using core::SignalKind;
using core::WorkflowSnapshotState;
using testing::bytes;

constexpr int kInstances = 150;
// task_index reads only the one character after the leading "t", so task names must stay single
// digits: kTasks above 10 would make "t10" read as 1.
constexpr int kTasks = 4;  // t0..t3
constexpr int kWorkers = 4;

std::string instance_name(int i) {
  return testing::numbered("wf-", i);
}
std::string task_name(int t) {
  return testing::numbered("t", t);
}
// Takes the digit after the "t" prefix, e.g. "t3" gives 3; the caller relies on task_name having
// produced the id.
int task_index(std::string_view task) {
  return task[1] - '0';
}

// Every instance runs t0, t1, t2, t3. Even ones park at a delay (due at once)
// after t1; every third one waits for the "go" signal after t2.
ExecutionPosition after(int instance, int task, const core::Clock& clock) {
  // Worked cases: instance 1 goes t0, t1, t2, t3 directly; instance 4 parks at a delay after t1,
  // due now since both times come from clock.now(); instance 6 hits both the delay after t1 and
  // the "go" wait after t2.
  if (task == 1 && instance % 2 == 0) {
    return ExecutionPosition::AtDelay{"d1", clock.now(), clock.now(), "t2"};
  }
  if (task == 2 && instance % 3 == 0) {
    return ExecutionPosition::AtSignal{"s1", "go", std::nullopt, "t3"};
  }
  return ExecutionPosition::AtTask{task_name(task + 1)};
}

TEST(InMemoryStress, WorkersSearchesAndControlCallsShareOneStore) {
  core::ManualClock clock;
  InMemoryBackend store(clock);
  for (int i = 0; i < kInstances; ++i) {
    ASSERT_TRUE(
        store.save_snapshot(testing::snapshot_at_task(instance_name(i), task_name(0), clock)));
  }

  // One counter per instance and task, zero-initialised; the final check requires each to be
  // exactly 1, so a task run twice or never shows up there.
  std::array<std::array<std::atomic<int>, kTasks>, kInstances> runs{};
  std::atomic<int> completed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  // Worker threads count failures instead of asserting; the count is checked once after every
  // thread has joined.
  auto check = [&](bool ok) {
    if (!ok) ++errors;
  };

  auto worker = [&](std::string id) {
    // Exits when the main thread sets stop or once all instances are counted complete.
    while (!stop && completed < kInstances) {
      auto found = store.find_available_tasks(id, 1, {});
      check(found.has_value());
      if (!found) continue;
      for (const auto& task : *found) {
        auto claim =
            store.claim_task(task.instance_id, task.task_id, id, core::Duration::from_secs(600));
        check(claim.has_value());
        if (!claim || !*claim) continue;
        auto release = [&] {
          check(store.release_task_claim(task.instance_id, task.task_id, id).has_value());
        };
        // Applying a pending pause here, after the claim, means a paused run's task is dropped and
        // its claim released; the controller's later unpause makes it findable again.
        auto paused = store.check_and_pause(task.instance_id);
        check(paused.has_value());
        auto snapshot = store.load_snapshot(task.instance_id);
        check(snapshot.has_value());
        // Releasing rather than leaving the claim keeps the task from being blocked for the
        // 600-second claim lifetime.
        if (!snapshot || (paused && *paused)) {
          release();
          continue;
        }
        // A claim alone does not prove the task is still due: another worker may have run it and
        // saved a newer position between the search and this claim, so the snapshot is re-checked.
        auto* state = snapshot->state.get_if<WorkflowSnapshotState::InProgress>();
        if (state == nullptr ||
            state->position != ExecutionPosition(ExecutionPosition::AtTask{task.task_id}) ||
            state->completed_tasks.contains(task.task_id)) {
          release();  // someone else ran it, or it was paused meanwhile
          continue;
        }
        // Instance ids are "wf-" plus the number, so substr(3) skips the prefix: "wf-42" gives 42.
        const int i = std::stoi(task.instance_id.substr(3));
        const int t = task_index(task.task_id);
        // Counted before the save; if two workers both got past the checks above, this counter
        // would reach 2.
        ++runs[i][t];
        snapshot->mark_task_completed(task.task_id, bytes(std::to_string(t)), clock);
        const bool last = t == kTasks - 1;
        if (last) {
          snapshot->mark_completed(bytes("done"), clock);
        } else {
          snapshot->update_position(after(i, t, clock), clock);
        }
        // Saving before releasing the claim means the next worker to claim this instance loads the
        // new position, not the old one.
        check(store.save_snapshot(*snapshot).has_value());
        release();
        // Counted only after the save, so when completed reaches kInstances every final snapshot
        // is already stored.
        if (last) ++completed;
      }
    }
  };

  // Pauses and unpauses random runs while the workers go.
  auto controller = [&] {
    // Fixed seed 7 repeats the same sequence of picked instances and choices; thread interleaving
    // still varies between runs.
    std::mt19937 rng(7);
    for (int n = 0; n < 2000 && !stop; ++n) {
      const std::string id = instance_name(static_cast<int>(rng() % kInstances));
      auto stored = store.store_signal(id, SignalKind::Pause, testing::request_by("ops", clock));
      // CannotPause is an expected refusal here, since a picked run may already have ended.
      check(stored.has_value() || stored.error().kind == BackendError::Kind::CannotPause);
      if (rng() % 2 == 0) check(store.check_and_pause(id).has_value());
      check(store.get_signal(id, SignalKind::Pause).has_value());
      if (rng() % 3 == 0) check(store.clear_signal(id, SignalKind::Pause).has_value());
      auto unpaused = store.unpause(id);
      // Unpausing a run that is not paused is refused with CannotPause, which is also expected.
      check(unpaused.has_value() || unpaused.error().kind == BackendError::Kind::CannotPause);
    }
    // Let every run finish.
    for (int i = 0; i < kInstances; ++i) {
      check(store.clear_signal(instance_name(i), SignalKind::Pause).has_value());
      auto unpaused = store.unpause(instance_name(i));
      check(unpaused.has_value() || unpaused.error().kind == BackendError::Kind::CannotPause);
    }
  };

  // Sends each waiting run its signal, some before the run gets there, and
  // churns an unrelated queue and an unrelated claim.
  auto signaller = [&] {
    // Steps by 3 so exactly the instances that wait for "go" in after() get one.
    for (int i = 0; i < kInstances; i += 3) {
      // The event may arrive before the run reaches its wait; the final check expects every "go"
      // to have been consumed.
      check(store.send_event(instance_name(i), "go", bytes("\"go\"")).has_value());
      check(store.send_event(instance_name(i), "noise", bytes("1")).has_value());
      check(store.consume_event(instance_name(i), "noise").has_value());
      // "other"/"x" has no snapshot; claims on it must still work alongside the real instances.
      auto claim = store.claim_task("other", "x", "w-other", core::Duration::from_secs(1));
      check(claim.has_value());
      if (claim && *claim) {
        check(store.extend_task_claim("other", "x", "w-other", core::Duration::from_secs(1))
                  .has_value());
        check(store.release_task_claim("other", "x", "w-other").has_value());
      }
      // The 1 ms pause spreads the sends over the run, so some land before and some after each
      // wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) threads.emplace_back(worker, testing::numbered("w", w));
  threads.emplace_back(controller);
  threads.emplace_back(signaller);

  // A 120-second cap makes a lost task or stuck run fail the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (completed < kInstances && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Set on success and on timeout alike, so the controller and workers leave their loops and the
  // joins return.
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(errors.load(), 0);
  // Stops here on a timeout; the per-task and per-snapshot checks below only make sense once every
  // run has finished.
  ASSERT_EQ(completed.load(), kInstances);
  for (int i = 0; i < kInstances; ++i) {
    for (int t = 0; t < kTasks; ++t) EXPECT_EQ(runs[i][t].load(), 1) << i << " " << t;
    auto snapshot = store.load_snapshot(instance_name(i));
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->state.is<WorkflowSnapshotState::Completed>());
    // Consuming "go" again must find nothing: each run that waited took its event, and the other
    // instances never got one.
    auto left = store.consume_event(instance_name(i), "go");
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->has_value()) << "event of " << i << " not consumed";
  }
}

}  // namespace
}  // namespace velmor::persistence
