#include "velmor/postgres/connection.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "messages.h"
#include "velmor/core/panic.h"
#include "velmor/postgres/url.h"

namespace velmor::postgres {

namespace {

// Held shared around each of the client's connection steps, which may
// close a socket and open another: a fork waits for the steps under way (a
// host name lookup at most), so it never copies a socket that the list of
// withheld ones does not name yet, or names under another identity. Taken
// while no other fork-safe lock is held, and never held around anything but
// one step and its withholding.
core::process::ForkSafeSharedMutex& connection_steps() {
  static auto* const steps = new core::process::ForkSafeSharedMutex;
  return *steps;
}

// Made as the library loads: a child forked while another thread made it
// would find it half made for good.
[[maybe_unused]] const core::process::ForkSafeSharedMutex& g_connection_steps_made =
    connection_steps();

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The client's settings by which a silent server is noticed about `bound`
// after it last answered: data it leaves unacknowledged that long ends the
// session (the TCP user timeout), and so, when nothing is in flight, do the
// keepalive probes, which start after a third of the bound without traffic
// and repeat every sixth (Linux then ends the session by the user timeout;
// elsewhere two unanswered probes do). Probe times are whole seconds, from 1
// up to the kernel's limit of 32767; the user timeout is milliseconds in an
// int.
struct UnansweredSettings {
  std::string idle;
  std::string interval;
  std::string count;
  std::string user_timeout;
};

UnansweredSettings unanswered_settings(core::Duration bound) {
  constexpr unsigned __int128 kMaxMillis = std::numeric_limits<int>::max();
  const std::uint64_t millis = static_cast<std::uint64_t>(
      std::clamp<unsigned __int128>(bound.as_millis(), 1000, kMaxMillis));
  const auto whole_secs = [](std::uint64_t ms) {
    return std::to_string(std::clamp<std::uint64_t>((ms + 500) / 1000, 1, 32767));
  };
  return {whole_secs(millis / 3), whole_secs(millis / 6), "2", std::to_string(millis)};
}

}  // namespace

// --- Row ---

int Row::column_index(std::string_view column) const {
  const int n = PQnfields(result_);
  for (int i = 0; i < n; ++i) {
    if (column == PQfname(result_, i)) return i;
  }
  core::panic("statement returns no column named " + std::string(column));
}

bool Row::is_null(std::string_view column) const {
  return PQgetisnull(result_, row_, column_index(column)) != 0;
}

std::string_view Row::text(std::string_view column) const {
  const int col = column_index(column);
  return {PQgetvalue(result_, row_, col),
          static_cast<std::size_t>(PQgetlength(result_, row_, col))};
}

std::optional<std::string> Row::optional_text(std::string_view column) const {
  if (is_null(column)) return std::nullopt;
  return std::string(text(column));
}

PgResult<std::int64_t> Row::int64(std::string_view column) const {
  const std::string_view value = text(column);
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (is_null(column) || ec != std::errc() || end != value.data() + value.size()) {
    return std::unexpected(
        PgError::client("column \"" + std::string(column) + "\" does not hold a 64-bit integer"));
  }
  return out;
}

PgResult<std::optional<std::int64_t>> Row::optional_int64(std::string_view column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

PgResult<bool> Row::boolean(std::string_view column) const {
  const std::string_view value = text(column);
  if (!is_null(column) && value == "t") return true;
  if (!is_null(column) && value == "f") return false;
  return std::unexpected(
      PgError::client("column \"" + std::string(column) + "\" does not hold a boolean"));
}

PgResult<core::Bytes> Row::bytes(std::string_view column) const {
  if (is_null(column)) {
    return std::unexpected(
        PgError::client("column \"" + std::string(column) + "\" holds NULL, not bytes"));
  }
  const int col = column_index(column);
  std::size_t length = 0;
  unsigned char* raw = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row_, col)), &length);
  if (raw == nullptr) {
    return std::unexpected(
        PgError::client("column \"" + std::string(column) + "\" does not hold bytes"));
  }
  std::string data(reinterpret_cast<const char*>(raw), length);
  PQfreemem(raw);
  return core::Bytes(std::move(data));
}

// --- QueryResult ---

QueryResult::QueryResult(pg_result* result) : result_(result) {}

QueryResult::~QueryResult() {
  if (result_ != nullptr) PQclear(result_);
}

QueryResult::QueryResult(QueryResult&& other) noexcept
    : result_(std::exchange(other.result_, nullptr)) {}

QueryResult& QueryResult::operator=(QueryResult&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

std::size_t QueryResult::size() const {
  return result_ == nullptr ? 0 : static_cast<std::size_t>(PQntuples(result_));
}

Row QueryResult::row(std::size_t i) const {
  if (i >= size()) core::panic("row index past the end of a query result");
  return Row(result_, static_cast<int>(i));
}

std::uint64_t QueryResult::affected_rows() const {
  if (result_ == nullptr) return 0;
  const char* tuples = PQcmdTuples(result_);
  std::uint64_t n = 0;
  std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), n);
  return n;
}

std::string_view QueryResult::command_tag() const {
  return result_ == nullptr ? std::string_view() : std::string_view(PQcmdStatus(result_));
}

// --- Connection ---

PgResult<Connection> Connection::open(std::string_view url,
                                      std::chrono::steady_clock::time_point deadline,
                                      core::Duration unanswered_timeout) {
  // A URL the client cannot read, or would misread, is refused before it is
  // handed over: the client's own text would quote it, password and all.
  auto secrets = check_url(url);
  if (!secrets) return std::unexpected(PgError::connection(std::move(secrets.error())));
  const std::string conninfo(url);
  const UnansweredSettings unanswered = unanswered_settings(unanswered_timeout);
  // The client reads the URL in place of "dbname" (expand_dbname), and a
  // later setting overrides an earlier one: put before it, these are
  // defaults that anything the URL sets itself overrides.
  const char* const keywords[] = {"keepalives",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "tcp_user_timeout",
                                  "dbname",
                                  nullptr};
  const char* const values[] = {"1",
                                unanswered.idle.c_str(),
                                unanswered.interval.c_str(),
                                unanswered.count.c_str(),
                                unanswered.user_timeout.c_str(),
                                conninfo.c_str(),
                                nullptr};
  // No forked child keeps the socket, from the first step on: each of the
  // client's steps (the first one opens a socket, a later one may close it
  // and open another under any number) runs under the steps' lock, and the
  // socket it leaves is withheld before the lock is let go.
  auto withheld = std::make_unique<core::process::WithheldSocket>();
  pg_conn* raw = nullptr;
  {
    std::shared_lock step(connection_steps());
    raw = PQconnectStartParams(keywords, values, /*expand_dbname=*/1);
    if (raw != nullptr) withheld->withhold(PQsocket(raw));
  }
  if (raw == nullptr) return std::unexpected(PgError::connection("out of memory"));
  // The server's notices (e.g. "relation ... already exists, skipping" from the
  // migrations) would otherwise go to stderr: Velmor writes no log output.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  Connection conn(raw, std::move(*secrets), std::move(withheld));
  const auto failure = [&conn]() {
    return std::unexpected(PgError::connection(conn.scrubbed(trimmed(PQerrorMessage(conn.conn_)))));
  };
  if (PQstatus(raw) == CONNECTION_BAD) return failure();
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) return failure();
    pollfd fd{PQsocket(raw), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT),
              0};
    int timeout_ms = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::unexpected(PgError::connection("timed out while connecting to the server"));
      }
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
    }
    const int ready = poll(&fd, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(PgError::connection("poll failed while connecting to the server"));
    }
    if (ready == 0) continue;  // re-checks the deadline
    std::shared_lock step(connection_steps());
    status = PQconnectPoll(raw);
    conn.withheld_->withhold(PQsocket(raw));
  }
  return conn;
}

namespace {

// Ends a session: with the server's goodbye in the process that opened it.
// In a process forked from that one, the fork already replaced the copy of
// the socket with a stand-in (WithheldSocket), which is closed here, and the
// client's state is left as it is, since ending it would say goodbye on the
// parent's behalf. The client's socket number is never closed there: it may
// name a file of the program's by now.
// Requires: `withheld` is the session's, when there is a session.
void finish(pg_conn* conn, const core::process::Origin& origin,
            core::process::WithheldSocket* withheld) {
  if (conn == nullptr) return;
  if (origin.is_this_process()) {
    // Closed first: a fork meanwhile finds the socket withheld, or the
    // number no longer naming it.
    PQfinish(conn);
    withheld->stop();
    return;
  }
  withheld->close_stand_in();
}

}  // namespace

Connection::~Connection() {
  finish(conn_, origin_, withheld_.get());
}

Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      origin_(other.origin_),
      withheld_(std::move(other.withheld_)),
      secrets_(std::move(other.secrets_)),
      broken_(other.broken_),
      last_use_failed_(other.last_use_failed_),
      wrote_(other.wrote_),
      prepared_(std::move(other.prepared_)),
      next_statement_(other.next_statement_),
      counters_(other.counters_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    finish(conn_, origin_, withheld_.get());
    conn_ = std::exchange(other.conn_, nullptr);
    origin_ = other.origin_;
    withheld_ = std::move(other.withheld_);
    secrets_ = std::move(other.secrets_);
    broken_ = other.broken_;
    last_use_failed_ = other.last_use_failed_;
    wrote_ = other.wrote_;
    prepared_ = std::move(other.prepared_);
    next_statement_ = other.next_statement_;
    counters_ = other.counters_;
  }
  return *this;
}

std::string Connection::scrubbed(std::string text) const {
  return scrub_secrets(std::move(text), secrets_);
}

PgError Connection::error_from(pg_result* result) const {
  const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (sqlstate != nullptr && primary != nullptr && PQstatus(conn_) == CONNECTION_OK) {
    return PgError::server(scrubbed(primary), sqlstate);
  }
  std::string text = trimmed(PQerrorMessage(conn_));
  if (text.empty() && primary != nullptr) text = primary;
  if (text.empty()) text = "connection to the server was lost";
  PgError error = PgError::connection(scrubbed(std::move(text)));
  if (sqlstate != nullptr) error.sqlstate = sqlstate;
  return error;
}

void Connection::follow_socket() {
  if (conn_ == nullptr || !origin_.is_this_process()) return;
  const int now = PQsocket(conn_);
  if (now != withheld_->fd()) withheld_->withhold(now);
}

bool Connection::is_usable() const {
  return !broken_ && conn_ != nullptr && origin_.is_this_process() &&
         PQstatus(conn_) == CONNECTION_OK;
}

PgResult<void> Connection::check_this_process() const {
  if (origin_.is_this_process()) return {};
  return std::unexpected(PgError::connection(std::string(messages::kSessionOfAnotherProcess)));
}

}  // namespace velmor::postgres
