#pragma once
// TaskExecutor: how the runtime runs user code. The runtime never calls
// Python itself: the binding hands it an executor, and the runtime calls it
// once per task attempt with the task id and the attempt's input, on the
// thread that drives the run. The call is synchronous; a task's deadline is
// compared before the call and after it returns, never during it.
//
// An executor must tolerate being called again with the same id and input
// (each retry is an independent call) and from the thread that runs the walk.

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "velmor/core/bytes.h"
#include "velmor/runtime/error.h"

namespace velmor::runtime {

// What an input's bytes hold. A fork's join receives the JSON list of its
// branches' (branch id, output) pairs; the binding hands such an input to
// Python as a mapping, and only such an input, so the walk says which it is
// rather than leaving the binding to guess from the bytes.
enum class TaskInputKind : std::uint8_t {
  kValue,          // one encoded value: the run's input, a task's output, a payload
  kBranchResults,  // a fork's branch results, as handed to its join
};

// (task id, input bytes, what the input holds) -> output bytes or the task's error.
using TaskExecutor = std::function<std::expected<core::Bytes, TaskError>(
    std::string_view task_id, const core::Bytes& input, TaskInputKind input_kind)>;

}  // namespace velmor::runtime
