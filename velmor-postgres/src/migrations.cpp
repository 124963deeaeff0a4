#include "velmor/postgres/migrations.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include "velmor/core/sha256.h"

namespace velmor::postgres::migrations {

namespace {

// Released scripts are fixed text: their checksums are recorded in every
// database they ran on, so not a byte of them may change. A schema change is
// a new migration.
constexpr std::string_view kInitial =
    R"sql(-- Workflow snapshots: current state of each workflow instance (1:1 with instance).
CREATE TABLE IF NOT EXISTS velmor_workflow_snapshots (
    instance_id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    definition_hash TEXT,
    current_task_id TEXT,
    completed_task_count INT NOT NULL DEFAULT 0,
    data BYTEA NOT NULL,
    error TEXT,
    started_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    completed_at TIMESTAMPTZ,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_snapshots_status ON velmor_workflow_snapshots (status);
CREATE INDEX IF NOT EXISTS idx_snapshots_task ON velmor_workflow_snapshots (current_task_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_updated ON velmor_workflow_snapshots (updated_at);

-- Snapshot history: append-only log of every checkpoint (1:N per instance).
CREATE TABLE IF NOT EXISTS velmor_workflow_snapshot_history (
    id BIGSERIAL PRIMARY KEY,
    instance_id TEXT NOT NULL,
    version INT NOT NULL,
    status TEXT NOT NULL,
    current_task_id TEXT,
    data BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_history_instance ON velmor_workflow_snapshot_history (instance_id, version);

-- Individual task states for observability (1:N per instance).
CREATE TABLE IF NOT EXISTS velmor_workflow_tasks (
    instance_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    worker_id TEXT,
    started_at TIMESTAMPTZ,
    completed_at TIMESTAMPTZ,
    error TEXT,
    PRIMARY KEY (instance_id, task_id)
);

CREATE INDEX IF NOT EXISTS idx_tasks_status ON velmor_workflow_tasks (status);

-- Cancel/pause signals (at most one per kind per instance).
CREATE TABLE IF NOT EXISTS velmor_workflow_signals (
    instance_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    reason TEXT,
    requested_by TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (instance_id, kind)
);

-- Distributed worker task claims (one active claim per task).
CREATE TABLE IF NOT EXISTS velmor_task_claims (
    instance_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    worker_id TEXT NOT NULL,
    claimed_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at TIMESTAMPTZ,
    PRIMARY KEY (instance_id, task_id)
);

CREATE INDEX IF NOT EXISTS idx_claims_expires ON velmor_task_claims (expires_at);
CREATE INDEX IF NOT EXISTS idx_claims_worker ON velmor_task_claims (worker_id);
)sql";

constexpr std::string_view kObservability =
    R"sql(-- Add position_kind for queryable workflow position without blob deserialization.
ALTER TABLE velmor_workflow_snapshots ADD COLUMN IF NOT EXISTS position_kind TEXT;
CREATE INDEX IF NOT EXISTS idx_snapshots_position ON velmor_workflow_snapshots (position_kind);

-- Add delay_wake_at so dashboards can show when parked workflows will resume.
ALTER TABLE velmor_workflow_snapshots ADD COLUMN IF NOT EXISTS delay_wake_at TIMESTAMPTZ;
)sql";

constexpr std::string_view kWorkflowEvents =
    R"sql(-- External events (signals) buffered per (instance_id, signal_name) in FIFO order.
CREATE TABLE IF NOT EXISTS velmor_workflow_events (
    id BIGSERIAL PRIMARY KEY,
    instance_id TEXT NOT NULL,
    signal_name TEXT NOT NULL,
    payload BYTEA NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_events_instance_signal ON velmor_workflow_events (instance_id, signal_name, id);
)sql";

// A task search reads the claims of the durable engines of its own machine
// by the start of their holder ids, as a range of worker_id compared byte by
// byte: the index must use the same "C" collation to serve it whatever the
// database's own collation is.
constexpr std::string_view kClaimHolderPrefixes =
    R"sql(-- Claims by holder id in byte order, for reads of one id prefix as a range.
CREATE INDEX IF NOT EXISTS idx_claims_worker_bytes ON velmor_task_claims (worker_id COLLATE "C");
)sql";

// A task search reads the runs it can act on, each kind from an index of its
// own, never the stored runs it cannot act on: runs at a task or a join in
// the order of their last change (a row without position_kind was written
// before that column existed and is judged from its document); runs parked
// at a delay or at a signal wait with a timeout by the time they fall due
// (and by last change, to take a backlog of due runs a page at a time);
// and signal waits with an arrived event from the events, matched to the
// signal each run awaits. Rows written before this migration have no
// awaited_signal: any event of their run makes them a candidate.
constexpr std::string_view kSearchCandidates =
    R"sql(-- The signal an in-progress run at a signal wait awaits.
ALTER TABLE velmor_workflow_snapshots ADD COLUMN IF NOT EXISTS awaited_signal TEXT;

-- Runs that may stand ready at a task or a join, by last change.
CREATE INDEX IF NOT EXISTS idx_snapshots_ready ON velmor_workflow_snapshots (updated_at, instance_id)
    WHERE status = 'InProgress' AND (position_kind IS NULL OR position_kind IN ('AtTask', 'AtJoin'));

-- Parked runs with a wake time, by the time they fall due.
CREATE INDEX IF NOT EXISTS idx_snapshots_due ON velmor_workflow_snapshots (delay_wake_at)
    WHERE status = 'InProgress' AND position_kind IN ('AtDelay', 'AtSignal') AND delay_wake_at IS NOT NULL;

-- The same runs by last change: a backlog of due runs is taken a page at a time.
CREATE INDEX IF NOT EXISTS idx_snapshots_parked ON velmor_workflow_snapshots (updated_at, instance_id)
    WHERE status = 'InProgress' AND position_kind IN ('AtDelay', 'AtSignal') AND delay_wake_at IS NOT NULL;
)sql";

// A task search reads, per served workflow, the runs that can go on, in the
// order of the time since which each can (ready_at): a run at a task or a
// join since its last change, or its retry's time; a delay since its wake
// time; a signal wait since the arrival of the first queued event of the
// signal it awaits, or its timeout. Runs that cannot go on (ended, paused,
// at a fork, at a signal wait with neither) have none and are in no index
// the search reads, so no plan can walk them.
//
// The columns are kept right by every writer, whatever build it runs:
// - this build's statements derive them and count their writes
//   (write_count); a write that leaves the count as it was (an older build's
//   statement, or a change made by hand) has them derived here from the
//   document, so a run moved on by such a writer is found where it stands;
// - a signal wait's readiness follows its queued events both ways: a save
//   reaching a wait reads the queued events under the run's row lock, and an
//   event locks its run's row before it looks whether the run awaits it. One
//   of the two always waits for the other, so a run never misses an event
//   sent while it reaches the wait. A run's first row, which has no row lock
//   to wait for, is covered by a transaction lock of its id, taken by the
//   row's writer before it reads the events and by an event that finds no
//   row, which then looks again;
// - a run's pending requests go when the run ends, by whichever statement,
//   and none is stored for a run that has ended.
// The in-progress rows already stored get the columns from their documents.
// (The seventh migration, "writers keep their runs", leaves these triggers
// to the writers that do not keep the columns themselves.)
constexpr std::string_view kReadyRuns =
    R"sql(-- Since when a run can go on (NULL: it cannot), and the writes of this build.
ALTER TABLE velmor_workflow_snapshots ADD COLUMN IF NOT EXISTS definition_hash TEXT;
ALTER TABLE velmor_workflow_snapshots ADD COLUMN IF NOT EXISTS ready_at TIMESTAMPTZ;
ALTER TABLE velmor_workflow_snapshots ADD COLUMN IF NOT EXISTS write_count BIGINT;

-- The transaction lock by which an event and a run's first row wait for each other.
CREATE OR REPLACE FUNCTION velmor_lock_run_events(id TEXT) RETURNS VOID
LANGUAGE sql VOLATILE AS $$ SELECT pg_advisory_xact_lock(1986359142, hashtext(id)) $$;

-- The derived columns of an in-progress row from its document, for writers that do not keep them.
CREATE OR REPLACE FUNCTION velmor_derive_from_document(row_in velmor_workflow_snapshots)
RETURNS velmor_workflow_snapshots LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    r velmor_workflow_snapshots := row_in;
    doc JSONB;
    pos JSONB;
    kind TEXT;
    body JSONB;
    node TEXT;
BEGIN
    r.ready_at := NULL;
    IF r.status IS DISTINCT FROM 'InProgress' THEN
        RETURN r;
    END IF;
    BEGIN
        doc := convert_from(r.data, 'UTF8')::JSONB;
        pos := doc #> '{state,InProgress,position}';
        IF jsonb_typeof(pos) = 'object' THEN
            SELECT k INTO kind FROM jsonb_object_keys(pos) AS k LIMIT 1;
            body := pos -> kind;
        ELSE
            kind := pos #>> '{}';
        END IF;
        r.position_kind := kind;
        r.delay_wake_at := NULL;
        r.awaited_signal := NULL;
        IF kind IN ('AtTask', 'AtJoin') THEN
            node := body ->> CASE kind WHEN 'AtTask' THEN 'task_id' ELSE 'join_id' END;
            r.ready_at := GREATEST(r.updated_at,
                (doc #>> ARRAY['task_retries', node, 'next_retry_at'])::TIMESTAMPTZ);
        ELSIF kind = 'AtDelay' THEN
            r.delay_wake_at := (body ->> 'wake_at')::TIMESTAMPTZ;
            r.ready_at := r.delay_wake_at;
        ELSIF kind = 'AtSignal' THEN
            r.delay_wake_at := (body ->> 'wake_at')::TIMESTAMPTZ;
            r.awaited_signal := body ->> 'signal_name';
            r.ready_at := r.delay_wake_at;
        END IF;
    EXCEPTION WHEN OTHERS THEN
        -- A document that cannot be read: no search could carry the run on.
        r.ready_at := NULL;
    END;
    RETURN r;
END $$;

CREATE OR REPLACE FUNCTION velmor_snapshot_written() RETURNS TRIGGER
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    arrived TIMESTAMPTZ;
BEGIN
    IF (TG_OP = 'INSERT' AND NEW.write_count IS NULL)
        OR (TG_OP = 'UPDATE' AND NEW.write_count IS NOT DISTINCT FROM OLD.write_count) THEN
        NEW := velmor_derive_from_document(NEW);
    END IF;
    IF NEW.status = 'InProgress' AND NEW.position_kind = 'AtSignal'
        AND NEW.awaited_signal IS NOT NULL THEN
        IF TG_OP = 'INSERT' THEN
            PERFORM velmor_lock_run_events(NEW.instance_id);
        END IF;
        -- A statement of its own, taken after the row lock: it sees every event committed before.
        SELECT e.created_at INTO arrived FROM velmor_workflow_events e
        WHERE e.instance_id = NEW.instance_id AND e.signal_name = NEW.awaited_signal
        ORDER BY e.id LIMIT 1;
        NEW.ready_at := LEAST(NEW.ready_at, arrived);
    ELSIF NEW.status IN ('Completed', 'Failed', 'Cancelled') THEN
        DELETE FROM velmor_workflow_signals WHERE instance_id = NEW.instance_id;
    END IF;
    RETURN NEW;
END $$;

-- Only for the writes that need it: most of this build's writes skip the function.
CREATE TRIGGER velmor_snapshot_inserted BEFORE INSERT ON velmor_workflow_snapshots
    FOR EACH ROW WHEN (NEW.write_count IS NULL OR NEW.position_kind = 'AtSignal'
                       OR NEW.status IN ('Completed', 'Failed', 'Cancelled'))
    EXECUTE FUNCTION velmor_snapshot_written();
CREATE TRIGGER velmor_snapshot_updated BEFORE UPDATE ON velmor_workflow_snapshots
    FOR EACH ROW WHEN (NEW.write_count IS NOT DISTINCT FROM OLD.write_count
                       OR NEW.position_kind = 'AtSignal'
                       OR NEW.status IN ('Completed', 'Failed', 'Cancelled'))
    EXECUTE FUNCTION velmor_snapshot_written();

CREATE OR REPLACE FUNCTION velmor_event_sent() RETURNS TRIGGER
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    run RECORD;
BEGIN
    SELECT s.status, s.position_kind, s.awaited_signal, s.ready_at INTO run
    FROM velmor_workflow_snapshots s WHERE s.instance_id = NEW.instance_id FOR NO KEY UPDATE;
    IF NOT FOUND THEN
        -- The run's first row may be on its way: wait for it, then look again.
        PERFORM velmor_lock_run_events(NEW.instance_id);
        SELECT s.status, s.position_kind, s.awaited_signal, s.ready_at INTO run
        FROM velmor_workflow_snapshots s WHERE s.instance_id = NEW.instance_id FOR NO KEY UPDATE;
    END IF;
    IF FOUND AND run.status = 'InProgress' AND run.position_kind = 'AtSignal'
        AND run.awaited_signal = NEW.signal_name
        AND (run.ready_at IS NULL OR run.ready_at > NEW.created_at) THEN
        UPDATE velmor_workflow_snapshots SET write_count = COALESCE(write_count, 0) + 1
        WHERE instance_id = NEW.instance_id;
    END IF;
    RETURN NULL;
END $$;

CREATE TRIGGER velmor_event_sent AFTER INSERT ON velmor_workflow_events
    FOR EACH ROW EXECUTE FUNCTION velmor_event_sent();

-- A request for a run that has ended could never apply: it is not kept.
CREATE OR REPLACE FUNCTION velmor_request_stored() RETURNS TRIGGER
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
    IF EXISTS (SELECT 1 FROM velmor_workflow_snapshots s WHERE s.instance_id = NEW.instance_id
               AND s.status IN ('Completed', 'Failed', 'Cancelled')) THEN
        RETURN NULL;
    END IF;
    RETURN NEW;
END $$;

CREATE TRIGGER velmor_request_stored BEFORE INSERT ON velmor_workflow_signals
    FOR EACH ROW EXECUTE FUNCTION velmor_request_stored();

-- The rows already stored: in-progress ones derived from their documents,
-- requests of ended runs gone.
UPDATE velmor_workflow_snapshots SET updated_at = updated_at WHERE status = 'InProgress';
DELETE FROM velmor_workflow_signals r USING velmor_workflow_snapshots s
    WHERE s.instance_id = r.instance_id AND s.status IN ('Completed', 'Failed', 'Cancelled');

-- The runs that can go on, per workflow, by the time since which they can.
DROP INDEX IF EXISTS idx_snapshots_ready;
DROP INDEX IF EXISTS idx_snapshots_due;
DROP INDEX IF EXISTS idx_snapshots_parked;
CREATE INDEX IF NOT EXISTS idx_snapshots_ready_at
    ON velmor_workflow_snapshots (definition_hash, ready_at, instance_id)
    WHERE ready_at IS NOT NULL;
)sql";

// The triggers of "ready runs" ran for every write that reached a signal
// wait or ended a run, this build's too, and took their locks in an order of
// their own: a BEFORE INSERT trigger fires as an upsert's proposed row is
// built, before the upsert locks the row it updates, so a save that ended a
// run deleted the run's requests before it held the run's row (a request
// stored meanwhile, under a share lock on that row, then waited for the save
// and the save for it), and one that reached a signal wait took the
// run-events lock before it. From here on this build's writes do what they
// need in their own statements (helpers.h, event_queue.cpp,
// signal_store.cpp) and mark themselves; the triggers serve only the writers
// that do not: older builds (the one of "ready runs" included, whose
// statements keep write_count but neither read the events nor drop the
// requests) and changes made by hand.
//
// The triggers cost this build's writes next to nothing. A trigger's WHEN is
// read and prepared anew by every statement that meets it, which costs a
// save about as much as a fifth of its upsert; so:
// - kept_writes counts the writes of a run's row that kept its columns
//   themselves. A row inserted with it NULL is another writer's: the insert
//   trigger runs after the insert (an upsert that updates an existing row
//   never meets it), derives the columns from the document and counts
//   itself, with a second update of the row.
// - An update is looked at only when it sets a column that every older
//   build's update of the row sets and this build's saves of a run in
//   progress never do (status, and the workflow and write_count), and is
//   another writer's when it leaves kept_writes as it was. A change made by
//   hand has the columns derived when it sets one of those (status to
//   itself, if need be).
// - Either trigger reads the awaited signal's queued events under the row's
//   lock, and drops the requests of a run that ended.
// - kept_by_writer marks an event whose sender brought its run's ready_at up
//   to date, and a request whose writer checked its run's status: the
//   triggers on those tables skip them.
// - Lock order, for every writer: the run-events lock (taken by this build's
//   event senders whatever they find, by an older build's event when it
//   finds no row, and by a writer of a run's first row at a signal wait)
//   before the run's row, but for an older build's first row at a signal
//   wait, which takes it just after the insert (nothing waits for a row that
//   is not committed yet, but a writer of this build inserting the same
//   run's first row at the same moment). An older build's event takes it
//   only when it finds no row, so that a bulk insert of events takes few.
//
// Only the catalog changes (nullable columns without a default, triggers
// and functions replaced): no row is read or rewritten, and each table's
// lock is held for a moment.
constexpr std::string_view kWritersKeepTheirRuns =
    R"sql(-- Marks of the writes that keep their runs themselves (NULL: an older build's, or by hand).
ALTER TABLE velmor_workflow_snapshots ADD COLUMN IF NOT EXISTS kept_writes BIGINT;
ALTER TABLE velmor_workflow_events ADD COLUMN IF NOT EXISTS kept_by_writer BOOLEAN;
ALTER TABLE velmor_workflow_signals ADD COLUMN IF NOT EXISTS kept_by_writer BOOLEAN;

-- After the write, which holds the row: the columns derived from the document, the events read
-- in a statement of their own (it sees every event committed before), and the write counted.
CREATE OR REPLACE FUNCTION velmor_snapshot_written() RETURNS TRIGGER
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    r velmor_workflow_snapshots;
    arrived TIMESTAMPTZ;
BEGIN
    r := velmor_derive_from_document(NEW);
    IF r.status = 'InProgress' AND r.position_kind = 'AtSignal' AND r.awaited_signal IS NOT NULL THEN
        IF TG_OP = 'INSERT' THEN
            -- A first row: an event sent meanwhile found no row to wait for, but holds this.
            PERFORM velmor_lock_run_events(r.instance_id);
        END IF;
        SELECT e.created_at INTO arrived FROM velmor_workflow_events e
        WHERE e.instance_id = r.instance_id AND e.signal_name = r.awaited_signal
        ORDER BY e.id LIMIT 1;
        r.ready_at := LEAST(r.ready_at, arrived);
    END IF;
    UPDATE velmor_workflow_snapshots
    SET position_kind = r.position_kind, delay_wake_at = r.delay_wake_at,
        awaited_signal = r.awaited_signal, ready_at = r.ready_at,
        kept_writes = COALESCE(kept_writes, 0) + 1
    WHERE instance_id = r.instance_id;
    IF r.status IN ('Completed', 'Failed', 'Cancelled') THEN
        DELETE FROM velmor_workflow_signals WHERE instance_id = r.instance_id;
    END IF;
    RETURN NULL;
END $$;

DROP TRIGGER IF EXISTS velmor_snapshot_inserted ON velmor_workflow_snapshots;
CREATE TRIGGER velmor_snapshot_inserted AFTER INSERT ON velmor_workflow_snapshots
    FOR EACH ROW WHEN (NEW.kept_writes IS NULL)
    EXECUTE FUNCTION velmor_snapshot_written();
DROP TRIGGER IF EXISTS velmor_snapshot_updated ON velmor_workflow_snapshots;
CREATE TRIGGER velmor_snapshot_updated
    AFTER UPDATE OF status, definition_hash, write_count ON velmor_workflow_snapshots
    FOR EACH ROW WHEN (NEW.kept_writes IS NOT DISTINCT FROM OLD.kept_writes)
    EXECUTE FUNCTION velmor_snapshot_written();

-- The run's row locked, or, when it has none yet, the lock a first row's writer holds from
-- before the row is there until it commits, and the row looked for again.
CREATE OR REPLACE FUNCTION velmor_event_sent() RETURNS TRIGGER
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
    PERFORM 1 FROM velmor_workflow_snapshots s WHERE s.instance_id = NEW.instance_id
    FOR NO KEY UPDATE;
    IF NOT FOUND THEN
        PERFORM velmor_lock_run_events(NEW.instance_id);
    END IF;
    UPDATE velmor_workflow_snapshots
    SET ready_at = NEW.created_at, kept_writes = COALESCE(kept_writes, 0) + 1
    WHERE instance_id = NEW.instance_id AND status = 'InProgress' AND position_kind = 'AtSignal'
        AND awaited_signal = NEW.signal_name AND (ready_at IS NULL OR ready_at > NEW.created_at);
    RETURN NULL;
END $$;

DROP TRIGGER IF EXISTS velmor_event_sent ON velmor_workflow_events;
CREATE TRIGGER velmor_event_sent AFTER INSERT ON velmor_workflow_events
    FOR EACH ROW WHEN (NEW.kept_by_writer IS NULL) EXECUTE FUNCTION velmor_event_sent();

DROP TRIGGER IF EXISTS velmor_request_stored ON velmor_workflow_signals;
CREATE TRIGGER velmor_request_stored BEFORE INSERT ON velmor_workflow_signals
    FOR EACH ROW WHEN (NEW.kept_by_writer IS NULL) EXECUTE FUNCTION velmor_request_stored();
)sql";

constexpr std::array<Migration, 7> kEmbedded{{
    {1, "initial", kInitial},
    {2, "observability", kObservability},
    {3, "workflow events", kWorkflowEvents},
    {4, "claim holder prefixes", kClaimHolderPrefixes},
    {5, "task search candidates", kSearchCandidates},
    {6, "ready runs", kReadyRuns},
    {7, "writers keep their runs", kWritersKeepTheirRuns},
}};

constexpr std::string_view kCreateLedger = R"sql(CREATE TABLE IF NOT EXISTS _schema_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
    success BOOLEAN NOT NULL,
    checksum BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return out;
}

template <class T>
std::unexpected<PgError> fail(PgResult<T>& result) {
  return std::unexpected(std::move(result.error()));
}

std::unexpected<PgError> refuse(std::string text) {
  return std::unexpected(PgError::client(std::move(text)));
}

PgResult<void> apply(Connection& conn, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  if (auto r = conn.execute_script("BEGIN"); !r) return r;
  // Any failure below rolls the migration back whole: no changes, no ledger row.
  const auto abandon = [&conn](PgError error) -> PgResult<void> {
    if (!conn.execute_script("ROLLBACK")) conn.mark_broken();
    return std::unexpected(std::move(error));
  };
  if (auto r = conn.execute_script(m.script); !r) return abandon(std::move(r.error()));
  auto recorded = conn.execute(
      "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES ($1, $2, TRUE, $3, -1)",
      {Param::int64(m.version), Param::text(m.description), Param::bytes(m.checksum())});
  if (!recorded) return abandon(std::move(recorded.error()));
  auto committed = conn.execute("COMMIT");
  if (!committed) return fail(committed);
  if (committed->command_tag() == "ROLLBACK") {
    return refuse("migration " + std::to_string(m.version) + " was rolled back");
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  auto timed = conn.execute("UPDATE _schema_migrations SET execution_time = $1 WHERE version = $2",
                            {Param::int64(elapsed), Param::int64(m.version)});
  if (!timed) return fail(timed);
  return {};
}

PgResult<void> run_locked(Connection& conn, std::span<const Migration> set) {
  if (auto r = conn.execute_script(kCreateLedger); !r) return r;
  auto dirty = conn.execute(
      "SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) return fail(dirty);
  if (!dirty->empty()) {
    return refuse("migration " + std::string(dirty->row().text("version")) +
                  " was left partially applied; repair the database and remove its row from "
                  "_schema_migrations");
  }
  auto ledger = conn.execute("SELECT version, checksum FROM _schema_migrations ORDER BY version");
  if (!ledger) return fail(ledger);
  std::map<std::int64_t, std::string> applied;
  for (std::size_t i = 0; i < ledger->size(); ++i) {
    const Row row = ledger->row(i);
    auto version = row.int64("version");
    if (!version) return fail(version);
    auto checksum = row.bytes("checksum");
    if (!checksum) return fail(checksum);
    const bool known = std::any_of(set.begin(), set.end(),
                                   [&](const Migration& m) { return m.version == *version; });
    if (!known) {
      return refuse("migration " + std::to_string(*version) +
                    " was applied to the database but is not known to this build");
    }
    applied.emplace(*version, std::string(checksum->view()));
  }
  for (const Migration& m : set) {
    const auto found = applied.find(m.version);
    if (found == applied.end()) {
      if (auto r = apply(conn, m); !r) return r;
    } else if (found->second != m.checksum()) {
      return refuse("migration " + std::to_string(m.version) +
                    " was applied to the database but its script has been modified since");
    }
  }
  return {};
}

}  // namespace

std::string Migration::checksum() const {
  return hex_to_bytes(core::sha384_hex(script));
}

std::span<const Migration> embedded() {
  return kEmbedded;
}

std::int64_t advisory_lock_key(std::string_view database_name) {
  const std::string digest = hex_to_bytes(core::sha256_hex(database_name));
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | static_cast<unsigned char>(digest[i]);
  return static_cast<std::int64_t>(key);
}

PgResult<void> run(Pool& pool, std::span<const Migration> set) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn);
  auto database = (*conn)->fetch_one("SELECT current_database() AS name");
  if (!database) return fail(database);
  const std::int64_t key = advisory_lock_key(database->row().text("name"));
  // Session-level: held across the migrations' own transactions.
  if (auto locked = (*conn)->execute("SELECT pg_advisory_lock($1)", {Param::int64(key)}); !locked) {
    return fail(locked);
  }
  PgResult<void> outcome = run_locked(**conn, set);
  auto unlocked = (*conn)->execute("SELECT pg_advisory_unlock($1)", {Param::int64(key)});
  // A lock that could not be released must not travel back into the pool.
  if (!unlocked) (*conn)->mark_broken();
  if (!outcome) {
    (*conn)->mark_broken();
    return outcome;
  }
  if (!unlocked) return fail(unlocked);
  return {};
}

}  // namespace velmor::postgres::migrations
