// Connection's statement layer: every statement is prepared once per session
// (named, with its parameters' types) and executed through libpq's pipeline
// mode, so that a batch of statements, and a statement's first preparation,
// cost one round trip together.
//
// A batch is sent as its statements followed by one Sync. The server runs
// everything up to the Sync in one transaction (its implicit one, unless the
// statements open or continue an explicit one); after a failure it skips the
// rest up to the Sync, and an implicit transaction is rolled back there.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "velmor/postgres/connection.h"

namespace velmor::postgres {
namespace {

// A session keeps at most this many prepared statements; statements beyond
// them (ad-hoc texts, never the store's own) run unnamed.
constexpr std::size_t kMaxPrepared = 256;

// The cache key: the text and the declared types (a statement bound with
// other types is another statement to the server).
std::string cache_key(std::string_view sql, const Params& params) {
  std::string key(sql);
  key += '\0';
  for (const Param& p : params) key += std::to_string(static_cast<unsigned>(p.type())) + ',';
  return key;
}

// Whether a statement's command tag shows that it changed rows.
bool changed_rows(const QueryResult& result) {
  const std::string_view tag = result.command_tag();
  const bool writes = tag.starts_with("INSERT") || tag.starts_with("UPDATE") ||
                      tag.starts_with("DELETE") || tag.starts_with("MERGE");
  return writes && result.affected_rows() > 0;
}

// libpq reads a text parameter up to its first NUL: the rest would be dropped
// without a word. PostgreSQL text cannot hold a NUL anyway.
bool holds_nul_text(const Params& params) {
  for (const Param& p : params) {
    if (!p.is_null() && !p.is_binary() && p.value()->find('\0') != std::string::npos) return true;
  }
  return false;
}

// One queued protocol step of a batch and what its answer means.
struct Step {
  enum class Kind : std::uint8_t { Prepare, Execute };
  Kind kind;
  std::size_t statement;
  std::string key;   // Prepare: the cache key
  std::string name;  // Prepare: the name it gets
};

// The libpq arrays of one statement's parameters; valid while `params` lives.
struct BoundParams {
  std::vector<unsigned> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit BoundParams(const Params& params) {
    for (const Param& p : params) {
      types.push_back(static_cast<unsigned>(p.type()));
      values.push_back(p.is_null() ? nullptr : p.value()->data());
      lengths.push_back(p.is_null() ? 0 : static_cast<int>(p.value()->size()));
      formats.push_back(p.is_binary() ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(values.size()); }
};

using SteadyClock = std::chrono::steady_clock;

// What a wait on the server with a deadline came to.
enum class Wait : std::uint8_t { Ready, TimedOut, Broken };

// Milliseconds to the deadline, rounded up so that a poll never returns just
// before it and spins; 0 once it has passed.
int millis_left(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(millis, 1'000'000));
}

// Sends everything libpq holds for the server. The server may be waiting for
// the client to read its answers before it reads on: they are taken in
// meanwhile. Requires: the session is in nonblocking mode.
Wait flush_by(pg_conn* conn, SteadyClock::time_point deadline) {
  for (;;) {
    const int pending = PQflush(conn);
    if (pending == 0) return Wait::Ready;
    if (pending < 0) return Wait::Broken;
    const int millis = millis_left(deadline);
    if (millis == 0) return Wait::TimedOut;
    pollfd fd{PQsocket(conn), POLLIN | POLLOUT, 0};
    const int ready = poll(&fd, 1, millis);
    if (ready < 0 && errno != EINTR) return Wait::Broken;
    if (ready > 0 && (fd.revents & POLLIN) != 0 && PQconsumeInput(conn) != 1) return Wait::Broken;
  }
}

// Reads until the next result is whole, so that PQgetResult will not block.
Wait answer_by(pg_conn* conn, SteadyClock::time_point deadline) {
  while (PQisBusy(conn) != 0) {
    const int millis = millis_left(deadline);
    if (millis == 0) return Wait::TimedOut;
    pollfd fd{PQsocket(conn), POLLIN, 0};
    const int ready = poll(&fd, 1, millis);
    if (ready < 0 && errno != EINTR) return Wait::Broken;
    if (ready > 0 && PQconsumeInput(conn) != 1) return Wait::Broken;
  }
  return Wait::Ready;
}

// Nonblocking mode for one bounded batch: libpq then never waits on the
// socket by itself (a full send buffer included); every wait is a poll with
// the time left.
class NonBlocking {
 public:
  NonBlocking(pg_conn* conn, bool on) : conn_(on ? conn : nullptr) {
    if (conn_ != nullptr) PQsetnonblocking(conn_, 1);
  }
  // Switching back flushes without waiting (the mode is still nonblocking
  // then): a session that stopped answering cannot hold it up.
  ~NonBlocking() {
    if (conn_ != nullptr) PQsetnonblocking(conn_, 0);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  pg_conn* conn_;
};

}  // namespace

Param Param::int64_array(std::span<const std::optional<std::int64_t>> values) {
  std::string text = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += values[i] ? std::to_string(*values[i]) : "NULL";
  }
  text += '}';
  return Param(std::move(text), false, PgType::Int8Array);
}

Param Param::text_array(std::span<const std::string> values) {
  std::string text = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += '"';
    for (char c : values[i]) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  text += '}';
  return Param(std::move(text), false, PgType::TextArray);
}

PgResult<QueryResult> Connection::execute(std::string_view sql, const Params& params) {
  const Statement one[] = {{sql, params}};
  auto results = execute_batch(one);
  if (!results) return std::unexpected(std::move(results.error().error));
  return std::move(results->front());
}

PgResult<QueryResult> Connection::fetch_one(std::string_view sql, const Params& params) {
  auto result = execute(sql, params);
  if (result && result->empty()) return std::unexpected(PgError::no_rows());
  return result;
}

void Connection::account(bool succeeded, bool wrote, bool rolled_back) {
  ++counters_->round_trips;
  last_use_failed_ = !succeeded;
  wrote_ = wrote_ || (succeeded && wrote);
  if (conn_ != nullptr && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    // The transaction ended here: committed only if nothing failed.
    if (succeeded && !rolled_back && wrote_) ++counters_->commits;
    wrote_ = false;
  }
}

BatchResult<std::vector<QueryResult>> Connection::execute_batch(
    std::span<const Statement> statements, SteadyClock::time_point deadline) {
  const auto failed_at = [](std::size_t index, PgError error) {
    return std::unexpected(BatchError{index, std::move(error)});
  };
  if (auto here = check_this_process(); !here) return failed_at(0, std::move(here.error()));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (holds_nul_text(statements[i].params)) {
      return failed_at(i, PgError::client("invalid byte sequence for encoding \"UTF8\": 0x00 (a "
                                          "text parameter holds a NUL byte)"));
    }
  }
  // A session that broke while sending or reading is closed by the pool; the
  // batch is reported with the connection's own error text.
  const auto broken = [&](std::size_t index) {
    broken_ = true;
    account(false, false, true);
    PgError error = error_from(nullptr);
    return failed_at(index, std::move(error));
  };
  // A server that has not answered by the deadline may still answer later:
  // the session cannot be told apart from one that is out of step with it.
  const auto given_up = [&](std::size_t index, Wait wait) {
    if (wait == Wait::Broken) return broken(index);
    broken_ = true;
    account(false, false, true);
    return failed_at(index, PgError::connection("timed out while waiting for the server's answer"));
  };
  // Made before the nonblocking mode, so that it follows the socket after
  // the mode's end, which may still flush.
  const FollowsSocket following(*this);
  const bool bounded = deadline != SteadyClock::time_point::max();
  const NonBlocking nonblocking(conn_, bounded);
  // The next result; nothing, with `stalled` set, when it did not come by
  // the deadline.
  std::optional<Wait> stalled;
  const auto next_result = [&]() -> pg_result* {
    if (bounded) {
      if (const Wait wait = answer_by(conn_, deadline); wait != Wait::Ready) {
        stalled = wait;
        return nullptr;
      }
    }
    return PQgetResult(conn_);
  };
  if (PQenterPipelineMode(conn_) != 1) return broken(0);

  std::vector<Step> steps;
  std::unordered_map<std::string, std::string> preparing;  // key -> name, this batch
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& statement = statements[i];
    const BoundParams bound(statement.params);
    const std::string sql(statement.sql);
    std::string key = cache_key(statement.sql, statement.params);
    std::string name;
    if (auto known = prepared_.find(key); known != prepared_.end()) {
      name = known->second;
    } else if (auto pending = preparing.find(key); pending != preparing.end()) {
      name = pending->second;
    } else if (prepared_.size() + preparing.size() < kMaxPrepared) {
      name = "velmor_" + std::to_string(++next_statement_);
      if (PQsendPrepare(conn_, name.c_str(), sql.c_str(), bound.count(), bound.types.data()) != 1) {
        return broken(i);
      }
      preparing.emplace(key, name);
      steps.push_back({Step::Kind::Prepare, i, std::move(key), name});
    }
    const int sent =
        name.empty()
            ? PQsendQueryParams(conn_, sql.c_str(), bound.count(), bound.types.data(),
                                bound.values.data(), bound.lengths.data(), bound.formats.data(), 0)
            : PQsendQueryPrepared(conn_, name.c_str(), bound.count(), bound.values.data(),
                                  bound.lengths.data(), bound.formats.data(), 0);
    if (sent != 1) return broken(i);
    steps.push_back({Step::Kind::Execute, i, {}, {}});
  }
  // Sends the Sync and flushes: from here on the client only reads.
  if (PQpipelineSync(conn_) != 1) return broken(0);
  if (bounded) {
    if (const Wait wait = flush_by(conn_, deadline); wait != Wait::Ready) return given_up(0, wait);
  }

  std::vector<QueryResult> results(statements.size());
  std::optional<BatchError> failure;
  bool wrote = false;
  bool rolled_back = false;
  for (const Step& step : steps) {
    pg_result* raw = next_result();
    if (stalled) return given_up(step.statement, *stalled);
    if (raw == nullptr) return broken(step.statement);
    QueryResult result(raw);
    // Each step's answers end with a null result.
    while (pg_result* extra = next_result()) PQclear(extra);
    if (stalled) return given_up(step.statement, *stalled);
    switch (PQresultStatus(raw)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        if (step.kind == Step::Kind::Prepare) {
          prepared_.emplace(step.key, step.name);
        } else {
          wrote = wrote || changed_rows(result);
          rolled_back = rolled_back || result.command_tag() == "ROLLBACK";
          results[step.statement] = std::move(result);
        }
        break;
      case PGRES_PIPELINE_ABORTED:
        break;  // skipped after the failure recorded below
      default:
        if (!failure) failure = BatchError{step.statement, error_from(raw)};
        break;
    }
    if (PQstatus(conn_) != CONNECTION_OK) return broken(step.statement);
  }
  pg_result* sync = next_result();
  if (stalled) return given_up(statements.size(), *stalled);
  const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync != nullptr) PQclear(sync);
  if (!synced || PQexitPipelineMode(conn_) != 1) return broken(statements.size());

  account(!failure, wrote, rolled_back);
  if (failure) return std::unexpected(std::move(*failure));
  return results;
}

PgResult<void> Connection::execute_script(std::string_view sql) {
  if (auto here = check_this_process(); !here) return here;
  const FollowsSocket following(*this);
  const std::string text(sql);
  // PQexec runs every statement of the text and returns the last result, or
  // the first error.
  pg_result* raw = PQexec(conn_, text.c_str());
  const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    QueryResult result(raw);
    account(true, changed_rows(result), result.command_tag() == "ROLLBACK");
    return {};
  }
  PgError error = error_from(raw);
  if (raw != nullptr) PQclear(raw);
  if (error.kind == PgError::Kind::Connection || PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  account(false, false, true);
  return std::unexpected(std::move(error));
}

PgResult<void> Connection::ping() {
  auto done = execute("SELECT 1");
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

bool Connection::has_unread_input() const {
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  return poll(&fd, 1, 0) != 0;  // readable, or poll itself failed
}

PgResult<void> Connection::prefer_lz4_compression() {
  if (auto here = check_this_process(); !here) return here;
  const FollowsSocket following(*this);
  pg_result* raw = PQexec(conn_, "SET default_toast_compression = lz4");
  ++counters_->round_trips;
  QueryResult result(raw);
  if (PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    return std::unexpected(error_from(nullptr));
  }
  // Refused by a server older than 14 (no such setting) or built without
  // lz4: its own default stays.
  return {};
}

}  // namespace velmor::postgres
