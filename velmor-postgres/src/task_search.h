#pragma once
// The routine of the PostgreSQL task search that stands on its own: how a
// snapshot standing at a task becomes the task offered to a worker. Both
// stores' searches share it (velmor/persistence/task_search.h).
//
// Immutable: share freely across threads (a plain function).

#include "velmor/persistence/task_search.h"

namespace velmor::postgres::task_claim_store {

using persistence::task_search::build_available_task;

}  // namespace velmor::postgres::task_claim_store
