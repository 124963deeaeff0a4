#pragma once
// The routines of the PostgreSQL task search that stand on their own: how a
// snapshot standing at a task becomes the task offered to a worker (both
// stores' searches share it, velmor/persistence/task_search.h), and the
// search's read of the durable engines' claims that it can judge.
//
// Immutable: share freely across threads (plain functions).

#include <optional>

#include "velmor/persistence/task_search.h"
#include "velmor/postgres/connection.h"

namespace velmor::postgres::task_claim_store {

using persistence::task_search::build_available_task;

}  // namespace velmor::postgres::task_claim_store

namespace velmor::postgres::task_search {

// The statement, with its parameters, by which a search reads the live
// claims of the durable engines of this machine and PID namespace
// (core::holder::this_machine_prefix): the only ones whose processes it can
// judge gone. Nothing when that prefix cannot be read: the search then reads
// no engine's claims at all.
std::optional<Statement> engine_claims();

}  // namespace velmor::postgres::task_search
