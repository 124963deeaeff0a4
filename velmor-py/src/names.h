#pragma once
// Parameter names of every method and constructor of the module, interned
// once per module object (see module_state.h) so that the argument parser
// matches keywords by pointer first.
//
// How to use: add a new parameter's name to VELMOR_PY_NAMES and refer to it as
// Name::<the name> in a Signature (args.h). The order is of no importance.

namespace velmor::py {

#define VELMOR_PY_NAMES(X) \
  X(backend)               \
  X(backoff_multiplier)    \
  X(claim_ttl_secs)        \
  X(branches)              \
  X(cancelled_by)          \
  X(delay_id)              \
  X(description)           \
  X(display_name)          \
  X(initial_delay_secs)    \
  X(input)                 \
  X(instance_id)           \
  X(join_id)               \
  X(join_metadata)         \
  X(max_retries)           \
  X(metadata)              \
  X(name)                  \
  X(paused_by)             \
  X(poll_interval_secs)    \
  X(payload)               \
  X(reason)                \
  X(retries)               \
  X(seconds)               \
  X(signal_id)             \
  X(signal_name)           \
  X(tags)                  \
  X(task_id)               \
  X(task_registry)         \
  X(timeout_secs)          \
  X(url)                   \
  X(worker_id)             \
  X(workflow)              \
  X(workflows)

enum class Name {
#define VELMOR_PY_NAME_ENUM(n) n,
  VELMOR_PY_NAMES(VELMOR_PY_NAME_ENUM)
#undef VELMOR_PY_NAME_ENUM
};

inline constexpr const char* kNameTexts[] = {
#define VELMOR_PY_NAME_TEXT(n) #n,
    VELMOR_PY_NAMES(VELMOR_PY_NAME_TEXT)
#undef VELMOR_PY_NAME_TEXT
};

inline constexpr int kNameCount = static_cast<int>(sizeof(kNameTexts) / sizeof(kNameTexts[0]));

inline const char* name_text(Name name) {
  return kNameTexts[static_cast<int>(name)];
}

}  // namespace velmor::py
