// PostgresBackend: the search for available tasks. The database does the
// filtering. The search goes in three phases: in one round trip it drops
// expired claims, reads the runs with a pending request, reads the first
// page of candidates and the claims of the durable engines on this machine
// (dropping, and reading again after, those whose processes are gone);
// it applies the pending requests of runs no one holds;
// then it judges the candidates page by page. The candidates are
// in-progress runs of a served workflow that can go on by the server's
// clock, that no live claim holds at their task and that have no pending
// request, the one that has been able to go on longest first (a run at a
// task or a join since its last change or its retry's time, a delay since
// its wake time, a signal wait since its event arrived or its timeout). Each
// candidate is decoded and either offered at its task or join, or, when it
// is parked at a delay that is due or at a signal wait whose event arrived
// or whose timeout passed, moved on (and the task it reaches offered) or
// completed, or failed when the checkpoint that moves it on is larger than
// the store takes.
//
// Held means a live claim on the node the run stands at, whatever kind of
// node that is; the search never offers, settles or applies a request to a
// held run. The selection knows the task a run stands at (current_task_id);
// for the other nodes it returns the run's claimed nodes and the decoded
// position decides.
//
// Choices that keep runs that cannot go on from hiding runs that can:
// - the selection reads only runs that can go on (ready_at, which every
//   writer keeps: migration "ready runs"), of the served workflows;
// - it reads in pages until it has `limit` tasks or has seen every
//   candidate: a held run, or one the worker's clock finds not yet due,
//   costs a row, never a place in the result;
// - each page walks its index ranges in order, whatever the table's
//   statistics make of the rows' numbers: a backlog of due runs is never
//   read whole and sorted.
//
// Cost: a search reads the runs it can act on (runs at a task or a join,
// due retries, delays and signal timeouts, signal waits whose event
// arrived, runs with a pending request), a page at a time from one index
// range per served workflow, plus the oldest event of each signal wait it
// settles; never the stored rows it cannot act on, however many (ended or
// paused runs, parked runs and retries not yet due, signal waits with no
// event of their signal, other workflows' runs, events no waiting run
// awaits, requests of ended runs, which are not kept).
//
// Errors: a row that cannot be read (a document that does not decode or
// names another instance, columns of the wrong form) is passed over and left
// as it is, in every phase: one bad row fails no search. A failure of the
// database (a statement, a settling's transaction) ends the search with its
// error. Nothing here panics on what it reads.
#include "task_search.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "claim_statements.h"
#include "helpers.h"
#include "parked_runs.h"
#include "velmor/core/holder.h"
#include "velmor/persistence/task_search.h"
#include "velmor/postgres/backend.h"

namespace velmor::postgres {
namespace {

using core::AvailableTask;
using core::ExecutionPosition;
using core::WorkflowSnapshot;
using persistence::BackendError;
using persistence::BackendResult;
using persistence::task_search::Offer;
using InProgress = core::WorkflowSnapshotState::InProgress;

constexpr std::string_view kPurgeExpiredClaims =
    "DELETE FROM velmor_task_claims WHERE expires_at IS NOT NULL AND expires_at < now()";

// The live claims of durable engines of this machine and PID namespace (few:
// one per run such an engine walks now), the only ones whose processes the
// search can judge gone: holder ids from $1, the ids' common start, up to
// $2, the first text past every id that starts with it. Compared byte by
// byte, so that idx_claims_worker_bytes serves the read as a range scan in
// any plan: with a parameter, neither LIKE nor starts_with can use an index
// in a generic plan, and every other machine's claims would be read.
constexpr std::string_view kEngineClaims =
    "SELECT instance_id, task_id, worker_id, " VELMOR_CLAIM_TOKEN " AS token "
    "FROM velmor_task_claims "
    "WHERE worker_id COLLATE \"C\" >= $1 AND worker_id COLLATE \"C\" < $2 "
    "AND (expires_at IS NULL OR expires_at >= now())";

// The rows a page of candidates holds, and the most runs with a request
// taken up in one search: a worker asks for one task, and reading a few rows
// at a time keeps a run of skipped rows from costing a round trip each.
// Written into the statements as a constant: a session keeps one plan for a
// statement only while the plan for any parameters looks no dearer than
// those made for the given ones, and a limit that is a parameter makes it
// look dearer, so each search would plan its statements anew.
#define VELMOR_PAGE_ROWS 16
#define VELMOR_TEXT_OF(x) #x
#define VELMOR_TEXT(x) VELMOR_TEXT_OF(x)
#define VELMOR_PAGE_LIMIT "LIMIT " VELMOR_TEXT(VELMOR_PAGE_ROWS)

// The nodes of the run `s` that a live claim holds, each as the hex of its
// UTF-8 text, so that no text can break the list.
#define VELMOR_HELD_NODES                                                  \
  "(SELECT string_agg(encode(convert_to(c.task_id, 'UTF8'), 'hex'), ',') " \
  "FROM velmor_task_claims c WHERE c.instance_id = s.instance_id "         \
  "AND (c.expires_at IS NULL OR c.expires_at > now())) AS held_nodes"

// No live claim holds the task that the run `s` stands at (a run standing at
// any other node has no current_task_id and passes).
#define VELMOR_FREE_AT_TASK                                                \
  "NOT EXISTS (SELECT 1 FROM velmor_task_claims c "                        \
  "WHERE c.instance_id = s.instance_id AND c.task_id = s.current_task_id " \
  "AND (c.expires_at IS NULL OR c.expires_at > now()))"

// In-progress runs with a pending request, the oldest first, a page of them.
// Found from the requests, a snapshot row each: a
// search never reads the runs that have none. Runs held at their task are
// left out here already; held_nodes names the nodes of the run that a live
// claim holds.
constexpr std::string_view kSelectRequested =
    "SELECT s.instance_id, s.data, " VELMOR_HELD_NODES " "
    "FROM (SELECT DISTINCT sig.instance_id FROM velmor_workflow_signals sig) r "
    "CROSS JOIN LATERAL (SELECT s.instance_id, s.data, s.updated_at "
    "FROM velmor_workflow_snapshots s WHERE s.instance_id = r.instance_id "
    "AND s.status = 'InProgress' AND " VELMOR_FREE_AT_TASK " LIMIT 1) s "
    "ORDER BY s.updated_at ASC, s.instance_id ASC " VELMOR_PAGE_LIMIT;

// The candidates of one workflow, the definition hash `w.hash`: a page of
// its runs that can go on by the server's clock (migration "ready runs"),
// from the time since which each can, past the page start: the (ready_at as
// microseconds since the epoch, instance_id) of the last row of the previous
// page in $1 and $2 (NULL for the first page); no live claim holds the run
// at its task and no request is pending for it. One range of the index
// idx_snapshots_ready_at: the runs that cannot go on, ended, paused, parked
// not yet due, waiting for a retry or for an event that has not come, or of
// another workflow, are not in it or not in its range, so that no plan
// reads them.
#define VELMOR_READY_OF_WORKFLOW                                                              \
  "CROSS JOIN LATERAL (SELECT s.instance_id, s.data, s.ready_at "                             \
  "FROM velmor_workflow_snapshots s WHERE s.definition_hash = w.hash "                       \
  "AND s.ready_at IS NOT NULL AND s.ready_at <= now() "                                      \
  "AND (s.ready_at, s.instance_id) > "                                                        \
  "(COALESCE(TIMESTAMPTZ 'epoch' + $1::BIGINT * INTERVAL '1 microsecond', '-infinity'), "     \
  "COALESCE($2::TEXT, '')) "                                                                  \
  "AND NOT EXISTS (SELECT 1 FROM velmor_workflow_signals sig "                                \
  "WHERE sig.instance_id = s.instance_id) AND " VELMOR_FREE_AT_TASK " "                       \
  "ORDER BY s.ready_at ASC, s.instance_id ASC " VELMOR_PAGE_LIMIT ") s "

// The pages of every workflow merged: the run that has been able to go on
// longest first, a page of them.
#define VELMOR_READY_MERGED                                                     \
  "SELECT s.instance_id, s.data, "                                              \
  "(EXTRACT(EPOCH FROM s.ready_at) * 1000000)::BIGINT AS ready_micros, "        \
  VELMOR_HELD_NODES " FROM workflows w " VELMOR_READY_OF_WORKFLOW                \
  "ORDER BY s.ready_at ASC, s.instance_id ASC " VELMOR_PAGE_LIMIT

// The candidates of the served workflows ($3, the definition hashes), a
// page of them.
constexpr std::string_view kSelectCandidates =
    "WITH workflows AS (SELECT DISTINCT hash FROM unnest($3::TEXT[]) AS hash) "
    VELMOR_READY_MERGED;

// The same for a search that serves every workflow: the workflows with runs
// in the index, each found by one descent into it (from the last one found
// on), however many runs each has.
constexpr std::string_view kSelectAnyCandidates =
    "WITH RECURSIVE workflows AS ("
    "SELECT (SELECT min(definition_hash) FROM velmor_workflow_snapshots "
    "WHERE ready_at IS NOT NULL) AS hash "
    "UNION ALL SELECT (SELECT min(s.definition_hash) FROM velmor_workflow_snapshots s "
    "WHERE s.ready_at IS NOT NULL AND s.definition_hash > w.hash) "
    "FROM workflows w WHERE w.hash IS NOT NULL) "
    VELMOR_READY_MERGED;

constexpr std::size_t kPageRows = VELMOR_PAGE_ROWS;

// Sent just before each page of candidates, in its batch (one transaction):
// the page is read by walking its index ranges in order, never by a bitmap
// or table scan whose rows are then sorted, and each row it reads is looked
// up in the claims and requests by index, never by a join that reads those
// tables whole. A table that has not been analysed yet (a new database, or
// a backlog written within autovacuum's first minute) looks like a handful
// of rows to the planner, which would then read every due run and sort them
// at every search, and a cached generic plan would keep doing so. That plan
// serves any list of workflows, and is made once per session: a custom one
// (the planner's choice, as it prices a list it knows below one it does
// not) would be made anew at every search, at a cost above its reads. Local
// to the transaction: the session's other statements plan as they always do.
constexpr std::string_view kWalkIndexRanges =
    "SELECT set_config('enable_bitmapscan', 'off', true), "
    "set_config('enable_seqscan', 'off', true), set_config('enable_hashjoin', 'off', true), "
    "set_config('enable_mergejoin', 'off', true), "
    "set_config('plan_cache_mode', 'force_generic_plan', true)";

// The texts of a comma-separated list of hex-coded texts (NULL: none);
// nothing when the list is malformed.
std::optional<std::vector<std::string>> hex_list(const Row& row, std::string_view column) {
  std::vector<std::string> out;
  if (row.is_null(column)) return out;
  const std::string_view text = row.text(column);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string_view hex = text.substr(start, end - start);
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      unsigned value = 0;
      const auto [ptr, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
      if (ec != std::errc() || ptr != hex.data() + i + 2) return std::nullopt;
      decoded += static_cast<char>(value);
    }
    out.push_back(std::move(decoded));
    start = end + 1;
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

// Where a page starts: the (ready_at in microseconds since the epoch,
// instance_id) of the last row of the page before. Integers, as a time
// stamp's text follows the session's DateStyle and TimeZone.
using PageStart = std::pair<std::int64_t, std::string>;

// What one search asks for, shared by its phases.
struct Search {
  PostgresBackend& store;
  std::string_view worker_id;
  std::size_t limit;
  // The served definition hashes (empty: any).
  std::span<const std::string> served;

  // The candidates from `from` on (the first page when nothing).
  Statement page(const std::optional<PageStart>& from) const {
    Params params{from ? Param::int64(from->first) : Param::null(PgType::Int8),
                  from ? Param::text(from->second) : Param::null(PgType::Text)};
    if (served.empty()) return Statement{kSelectAnyCandidates, std::move(params)};
    params.push_back(Param::text_array(served));
    return Statement{kSelectCandidates, std::move(params)};
  }

  // Adds to `batch` the page from `from` on, after the plan settings it is
  // read under.
  void add_page(std::vector<Statement>& batch, const std::optional<PageStart>& from) const {
    batch.push_back({kWalkIndexRanges, {}});
    batch.push_back(page(from));
  }
};

// A candidate row, read: nothing when the row cannot be read.
struct Candidate {
  core::Bytes document;
  WorkflowSnapshot snapshot;
  std::vector<std::string> held_nodes;
};

std::optional<Candidate> read_candidate(const std::string& instance_id, const Row& row) {
  auto data = row.bytes("data");
  auto held = hex_list(row, "held_nodes");
  if (!data || !held) return std::nullopt;
  auto snapshot = helpers::decode_stored(instance_id, data->view());
  if (!snapshot) return std::nullopt;
  return Candidate{std::move(*data), std::move(*snapshot), std::move(*held)};
}

// A candidate parked at a delay that is due or at a signal wait whose event
// arrived or whose timeout passed, moved on; the task it reaches is offered
// at once, without the result and retry tests (the run has only now reached
// it). Nothing when it is not due, was left alone by the settling, or
// reached no task.
BackendResult<std::optional<Offer>> settle_and_offer(const Search& search, Candidate candidate) {
  const auto& position = candidate.snapshot.state.get_if<InProgress>()->position;
  const core::Clock& clock = search.store.clock();
  parked_runs::Settlement settlement{std::string(candidate.document.view()), std::nullopt};
  if (const auto* delay = position.get_if<ExecutionPosition::AtDelay>()) {
    if (clock.now() < delay->wake_at) return std::nullopt;
  } else if (const auto* wait = position.get_if<ExecutionPosition::AtSignal>()) {
    // The oldest event of the awaited signal, read from its queue alone:
    // events of other signals are never read.
    auto event = search.store.peek_event(candidate.snapshot.instance_id, wait->signal_name);
    if (!event) return std::unexpected(std::move(event.error()));
    settlement.event = std::move(*event);
    const bool timed_out = wait->wake_at && clock.now() >= *wait->wake_at;
    if (!settlement.event && !timed_out) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto settled = parked_runs::settle(search.store, search.worker_id, std::move(candidate.snapshot),
                                     settlement);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (!*settled) return std::nullopt;
  const auto* moved = (*settled)->state.get_if<InProgress>();
  if (moved == nullptr) return std::nullopt;  // the wait ended the workflow
  const auto* at_next = moved->position.get_if<ExecutionPosition::AtTask>();
  if (at_next == nullptr) return std::nullopt;
  return persistence::task_search::offer_at(**settled, at_next->task_id, search.worker_id);
}

// What the search makes of one candidate row: the task it offers, after
// moving a parked run on when its time has come; nothing for a row it passes
// over (unreadable, held, not ready, or left alone by its settling).
BackendResult<std::optional<Offer>> judge(const Search& search, const std::string& instance_id,
                                          const Row& row) {
  auto candidate = read_candidate(instance_id, row);
  if (!candidate || !candidate->snapshot.state.is<InProgress>()) return std::nullopt;
  const std::optional<std::string_view> node = candidate->snapshot.standing_node();
  if (!node || contains(candidate->held_nodes, *node)) return std::nullopt;
  const core::DateTime now = search.store.clock().now();
  if (auto ready = persistence::task_search::ready_node(candidate->snapshot, now)) {
    return persistence::task_search::offer_at(candidate->snapshot, *ready, search.worker_id);
  }
  return settle_and_offer(search, std::move(*candidate));
}

// The first text, in byte order, past every text that starts with `prefix`:
// its last byte one up. Trailing bytes outside ASCII are dropped first, so
// that the bound stays valid UTF-8; the range then spans a little more than
// the prefix, which costs rows read, never a wrong judgement.
std::optional<std::string> past_prefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) >= 0x7f) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  ++prefix.back();
  return prefix;
}

// The answers of phase 1 that are read, by their place in first_statements.
constexpr std::size_t kRequestedAnswer = 1;
constexpr std::size_t kFirstPageAnswer = 3;

// The statements of phase 1, in the order of their answers: the purge, the
// requested runs, the first page after its plan settings (for a search of
// something) and the engines' claims (when given).
std::vector<Statement> first_statements(const Search& search,
                                        std::optional<Statement> engine_claims) {
  std::vector<Statement> first;
  first.push_back({kPurgeExpiredClaims, {}});
  first.push_back({kSelectRequested, {}});
  if (search.limit > 0) search.add_page(first, std::nullopt);
  if (engine_claims) first.push_back(std::move(*engine_claims));
  return first;
}

// Drops the claims (among `claims`, rows of kEngineClaims) of engines on this
// machine whose processes are gone, each only while it is still that very
// claim: their runs are free at once instead of a lifetime later. Whether
// any was dropped.
BackendResult<bool> drop_gone_engines_claims(const Search& search, const QueryResult& claims) {
  std::vector<Statement> drops;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const Row row = claims.row(i);
    const std::string_view holder = row.text("worker_id");
    auto token = row.int64("token");
    if (!token || !core::holder::process_gone(holder)) continue;
    drops.push_back(claim_statements::release_held({row.text("instance_id"), row.text("task_id"),
                                                    holder, static_cast<std::uint64_t>(*token)}));
  }
  if (drops.empty()) return false;
  auto dropped = search.store.pool().execute_batch(drops);
  if (!dropped) return failed(dropped.error().error);
  return true;
}

// Phase 1, one round trip: drops expired claims, reads the runs with a
// pending request and (for a search of something) the first page, and looks
// at the engines' claims. When that drops a gone engine's claim, the first
// reads are made again (a second round trip), so that its run is seen now.
// The answers in the order of first_statements.
BackendResult<std::vector<QueryResult>> first_round_trip(const Search& search) {
  std::optional<Statement> engine_claims = task_search::engine_claims();
  const bool judges = engine_claims.has_value();
  auto answered =
      search.store.pool().execute_batch(first_statements(search, std::move(engine_claims)));
  if (!answered) return failed(answered.error().error);
  if (!judges) return std::move(*answered);
  auto dropped = drop_gone_engines_claims(search, answered->back());
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  if (!*dropped) return std::move(*answered);
  auto again = search.store.pool().execute_batch(first_statements(search, std::nullopt));
  if (!again) return failed(again.error().error);
  return std::move(*again);
}

// Phase 2: a pending request keeps its run out of every result, and runners
// apply requests only around work they hold: a request stored while no one
// held the run would never be applied. The search applies it.
BackendResult<void> apply_pending_requests(const Search& search, const QueryResult& requested) {
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const Row row = requested.row(i);
    auto data = row.bytes("data");
    auto held = hex_list(row, "held_nodes");
    if (!data || !held) continue;
    parked_runs::Requested run{std::string(row.text("instance_id")), std::string(data->view()),
                               std::move(*held)};
    if (auto applied = parked_runs::apply_request(search.store, search.worker_id, run); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return {};
}

// Phase 3: judges the candidates page by page, from `rows` (the first page)
// on, until `limit` tasks are offered or every candidate was seen.
BackendResult<std::vector<Offer>> offers_from_pages(const Search& search, QueryResult rows) {
  std::vector<Offer> offers;
  // Runs already judged: a row that a settling (or anyone) rewrote during the
  // search comes back at the end of the order and is not judged twice.
  std::unordered_set<std::string> seen;
  while (true) {
    std::optional<PageStart> after;
    if (!rows.empty()) {
      const Row last = rows.row(rows.size() - 1);
      if (auto micros = last.int64("ready_micros")) {
        after.emplace(*micros, std::string(last.text("instance_id")));
      }
    }
    bool saw_new = false;
    for (std::size_t i = 0; i < rows.size() && offers.size() < search.limit; ++i) {
      const Row row = rows.row(i);
      const std::string instance_id(row.text("instance_id"));
      if (!seen.insert(instance_id).second) continue;
      saw_new = true;

      auto offer = judge(search, instance_id, row);
      if (!offer) return std::unexpected(std::move(offer.error()));
      if (*offer) offers.push_back(std::move(**offer));
    }
    // A short page was the last; a page of rows already judged means the rest
    // were rewritten during this search and wait for the next one.
    if (offers.size() >= search.limit || rows.size() < kPageRows || !saw_new || !after) {
      return offers;
    }
    std::vector<Statement> next;
    search.add_page(next, after);
    auto page = search.store.pool().execute_batch(next);
    if (!page) return failed(page.error().error);
    rows = std::move(page->back());
  }
}

}  // namespace

namespace task_search {

std::optional<Statement> engine_claims() {
  std::optional<std::string> prefix = core::holder::this_machine_prefix();
  if (!prefix) return std::nullopt;
  std::optional<std::string> past = past_prefix(*prefix);
  if (!past) return std::nullopt;
  return Statement{kEngineClaims, {Param::text(*prefix), Param::text(*past)}};
}

}  // namespace task_search

BackendResult<std::vector<AvailableTask>> PostgresBackend::find_available_tasks(
    std::string_view worker_id, std::size_t limit, std::span<const std::string> definition_hashes) {
  const Search search{*this, worker_id, limit, definition_hashes};
  auto answered = first_round_trip(search);
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (auto applied = apply_pending_requests(search, (*answered)[kRequestedAnswer]); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  if (limit == 0) return std::vector<AvailableTask>{};
  auto offers = offers_from_pages(search, std::move((*answered)[kFirstPageAnswer]));
  if (!offers) return std::unexpected(std::move(offers.error()));
  return persistence::task_search::in_offer_order(std::move(*offers));
}

}  // namespace velmor::postgres
