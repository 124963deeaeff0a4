// The libpq wrappers against a live server: bound parameters, row decoding,
// error kinds, transactions that roll back unless committed, connection
// failures that never show a password, and sessions' sockets that no forked
// child keeps, while nothing else of the program's is touched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pg_fixture.h"
#include "velmor/postgres/pool.h"

namespace velmor::postgres {
namespace {

using testing::PgTest;
using namespace std::string_literals;
using namespace std::chrono_literals;

class ConnectionTest : public PgTest {};

// What a session's socket does about a server that stops answering, read from
// the socket itself (what the client set there, not what it was asked):
// "keepalive idle interval count user-timeout", seconds and milliseconds.
std::string unanswered_settings_of(const Connection& conn) {
  const int fd = PQsocket(conn.raw());
  sockaddr_storage address{};
  socklen_t address_size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
    ADD_FAILURE() << "the test server must be reached over TCP";
    return "";
  }
  std::string out;
  for (const auto& [level, option] : {std::pair{SOL_SOCKET, SO_KEEPALIVE},
                                      {IPPROTO_TCP, TCP_KEEPIDLE},
                                      {IPPROTO_TCP, TCP_KEEPINTVL},
                                      {IPPROTO_TCP, TCP_KEEPCNT},
                                      {IPPROTO_TCP, TCP_USER_TIMEOUT}}) {
    unsigned int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(fd, level, option, &value, &size) != 0) ADD_FAILURE() << "getsockopt";
    out += (out.empty() ? "" : " ") + std::to_string(value);
  }
  return out;
}

// `url` with one more query parameter.
std::string with_parameter(const std::string& url, const std::string& parameter) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + parameter;
}

// `url` written as a key=value string.
std::string as_key_values(const std::string& url) {
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(url.c_str(), nullptr), &PQconninfoFree);
  std::string out;
  for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out += std::string(o->keyword) + "='" + o->val + "' ";
  }
  return out;
}

TEST_F(ConnectionTest, SilentServerIsGivenUpAfterTheUnansweredTimeout) {
  const auto forever = std::chrono::steady_clock::time_point::max();
  const struct {
    core::Duration bound;
    const char* settings;
  } cases[] = {
      {kDefaultUnansweredTimeout, "1 3 2 2 10000"},
      {core::Duration::from_secs(90), "1 30 15 2 90000"},
      {core::Duration::from_secs(4), "1 1 1 2 4000"},
      {core::Duration::from_millis(1500), "1 1 1 2 1500"},
      // No setting below what the client and the kernel take.
      {core::Duration{}, "1 1 1 2 1000"},
      {core::Duration::from_secs(30 * 24 * 3600), "1 32767 32767 2 2147483647"},
  };
  for (const auto& c : cases) {
    auto conn = Connection::open(url(), forever, c.bound);
    ASSERT_TRUE(conn) << c.bound.debug_text() << ": " << conn.error().message;
    EXPECT_EQ(unanswered_settings_of(*conn), c.settings) << c.bound.debug_text();
  }
  EXPECT_EQ(unanswered_settings_of(connect_plain()), "1 3 2 2 10000");

  // A pool opens its connections with its own bound.
  PoolOptions options;
  options.unanswered_timeout = core::Duration::from_secs(4);
  auto pool = Pool::open(url(), options);
  ASSERT_TRUE(pool) << pool.error().message;
  auto pooled = (*pool)->acquire();
  ASSERT_TRUE(pooled) << pooled.error().message;
  EXPECT_EQ(unanswered_settings_of(**pooled), "1 1 1 2 4000");
}

TEST_F(ConnectionTest, UrlKeepsTheUnansweredSettingsItSets) {
  const struct {
    std::string url;
    const char* settings;
  } cases[] = {
      {with_parameter(url(), "keepalives_idle=77"), "1 77 2 2 10000"},
      {with_parameter(url(), "tcp_user_timeout=1234&keepalives_count=5&keepalives_interval=9"),
       "1 3 9 5 1234"},
      {as_key_values(url()) + "keepalives_idle=77", "1 77 2 2 10000"},
  };
  for (const auto& c : cases) {
    auto conn = Connection::open(c.url, std::chrono::steady_clock::time_point::max(),
                                 core::Duration::from_secs(10));
    ASSERT_TRUE(conn) << c.url << ": " << conn.error().message;
    EXPECT_EQ(unanswered_settings_of(*conn), c.settings) << c.url;
  }
}

TEST_F(ConnectionTest, ParametersAreBoundNeverSpliced) {
  Connection conn = connect_plain();
  // Quotes, a semicolon and a NUL byte travel as data.
  const std::string hostile = "x'); DROP TABLE t; --";
  const std::string binary("\0\x01\xff'\\x", 6);
  auto rows = conn.fetch_one(
      "SELECT $1::text AS t, $2::bytea AS b, $3::text AS n, $4::bigint AS i, $5::boolean AS f, "
      "$6::timestamptz = '2024-05-06T07:08:09.123456Z'::timestamptz AS same_time",
      {Param::text(hostile), Param::bytes(binary), Param::null(), Param::int64(-9'000'000'000),
       Param::boolean(false),
       Param::timestamp(*core::DateTime::from_unix(1'714'979'289, 123'456'000))});
  ASSERT_TRUE(rows) << rows.error().message;
  const Row row = rows->row();
  EXPECT_EQ(row.text("t"), hostile);
  EXPECT_EQ(row.bytes("b")->view(), binary);
  EXPECT_TRUE(row.is_null("n"));
  EXPECT_EQ(row.optional_text("n"), std::nullopt);
  EXPECT_EQ(*row.int64("i"), -9'000'000'000);
  EXPECT_EQ(*row.optional_int64("n"), std::nullopt);
  EXPECT_FALSE(*row.boolean("f"));
  EXPECT_TRUE(*row.boolean("same_time"));
  // A text holding a NUL is refused, never cut short at the NUL.
  auto nul = conn.execute("SELECT $1::text AS t", {Param::text(std::string("a\0b", 3))});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, PgError::Kind::Client);
  EXPECT_NE(nul.error().message.find("0x00"), std::string::npos);
  // A value of the wrong form is an error, not a guess.
  EXPECT_EQ(row.int64("t").error().kind, PgError::Kind::Client);
  EXPECT_EQ(row.bytes("n").error().kind, PgError::Kind::Client);
}

TEST_F(ConnectionTest, ErrorsCarryTheirKindAndSqlState) {
  Connection conn = connect_plain();
  ASSERT_TRUE(conn.execute_script("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES ($1)", {Param::text("a")}));

  auto none = conn.fetch_one("SELECT k FROM t WHERE k = $1", {Param::text("zzz")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), PgError::no_rows());
  EXPECT_EQ(to_backend_error(none.error()).display(),
            "Snapshot not found: no rows returned by a query that expected to return at least one "
            "row");

  const struct {
    const char* sql;
    SqlStateClass expected;
  } cases[] = {
      {"INSERT INTO t VALUES ('a')", SqlStateClass::IntegrityViolation},
      {"SELECT * FROM no_such_table", SqlStateClass::InvalidStatement},
      {"SELEC 1", SqlStateClass::InvalidStatement},
      {"SELECT 'abc'::int", SqlStateClass::InvalidStatement},
      {"SELECT 1/0", SqlStateClass::InvalidStatement},
  };
  for (const auto& c : cases) {
    auto failed = conn.execute(c.sql);
    ASSERT_FALSE(failed) << c.sql;
    EXPECT_EQ(failed.error().kind, PgError::Kind::Server) << c.sql;
    EXPECT_EQ(failed.error().sqlstate_class(), c.expected)
        << c.sql << " " << failed.error().sqlstate;
    const auto converted = to_backend_error(failed.error());
    EXPECT_EQ(converted.kind, persistence::BackendError::Kind::Backend);
    EXPECT_EQ(converted.message, failed.error().message);
    // The session survives a refused statement.
    EXPECT_TRUE(conn.is_usable());
  }
  EXPECT_EQ(conn.execute("INSERT INTO t VALUES ('a')").error().message,
            "duplicate key value violates unique constraint \"t_pkey\"");
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  auto pool = Pool::open(url());
  ASSERT_TRUE(pool) << pool.error().message;
  ASSERT_TRUE((*pool)->execute("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  const auto count = [&] {
    return *(*pool)->fetch_one("SELECT count(*) AS n FROM t")->row().int64("n");
  };
  {
    auto tx = (*pool)->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ($1)", {Param::text("dropped")}));
  }  // abandoned
  EXPECT_EQ(count(), 0);
  {
    auto tx = (*pool)->begin();
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ($1)", {Param::text("kept")}));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  {
    // A statement failed inside: COMMIT must not report success.
    auto tx = (*pool)->begin();
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ($1)", {Param::text("other")}));
    ASSERT_FALSE(tx->execute("INSERT INTO t VALUES ($1)", {Param::text("kept")}));
    auto committed = tx->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind, PgError::Kind::Server);
  }
  EXPECT_EQ(count(), 1);
  // Every connection went back clean: none is left inside a transaction.
  EXPECT_EQ((*pool)->idle(), (*pool)->size());
  auto in_tx = (*pool)->fetch_one(
      "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() "
      "AND state LIKE 'idle in transaction%'");
  EXPECT_EQ(*in_tx->row().int64("n"), 0);
}

TEST_F(ConnectionTest, LostConnectionDuringCommitIsItsOwnKind) {
  auto pool = Pool::open(url());
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->execute("CREATE TABLE t (k TEXT)"));
  auto tx = (*pool)->begin();
  ASSERT_TRUE(tx);
  auto pid = tx->fetch_one("SELECT pg_backend_pid() AS pid");
  ASSERT_TRUE(tx->execute("INSERT INTO t VALUES ('x')"));
  // Another session ends this one before it commits.
  Connection killer = connect_plain();
  ASSERT_TRUE(killer.execute("SELECT pg_terminate_backend($1::INT, 10000)",
                             {Param::int64(*pid->row().int64("pid"))}));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, PgError::Kind::CommitOutcomeUnknown);
  EXPECT_FALSE(tx->connection().is_usable());
}

// Each statement is prepared once per session under its own name, with the
// types of its parameters, and its preparation travels with its first run.
TEST_F(ConnectionTest, StatementsArePreparedOncePerSessionWithTypedParameters) {
  Connection conn = connect_plain();
  constexpr std::string_view kTyped =
      "SELECT $1 AS t, $2 AS b, $3 AS i, $4 AS f, $5 AS at, $6 AS n, $7 AS a, $8 AS l";
  const auto params = [](std::int64_t i) {
    const std::string names[] = {"x", "y \"z\""};
    const std::optional<std::int64_t> numbers[] = {i, std::nullopt, -9'000'000'000};
    return Params{Param::text("t"),
                  Param::bytes(std::string_view("\0\1", 2)),
                  Param::int64(i),
                  Param::boolean(true),
                  Param::timestamp(*core::DateTime::from_unix(0)),
                  Param::int32(7),
                  Param::text_array(names),
                  Param::int64_array(numbers)};
  };
  const WireCounts before = conn.counts();
  for (std::int64_t i = 0; i < 3; ++i) {
    auto rows = conn.fetch_one(kTyped, params(i));
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows->row().int64("i"), i);
    EXPECT_EQ(rows->row().text("a"), "{x,\"y \\\"z\\\"\"}");
    EXPECT_EQ(rows->row().text("l"), "{" + std::to_string(i) + ",NULL,-9000000000}");
  }
  // Three runs, three round trips: the preparation cost none of its own.
  EXPECT_EQ(conn.counts().round_trips - before.round_trips, 3u);
  auto prepared = conn.execute(
      "SELECT parameter_types::text AS types FROM pg_prepared_statements "
      "WHERE statement = $1",
      {Param::text(kTyped)});
  ASSERT_TRUE(prepared) << prepared.error().message;
  ASSERT_EQ(prepared->size(), 1u);
  EXPECT_EQ(prepared->row().text("types"),
            "{text,bytea,bigint,boolean,\"timestamp with time zone\",integer,text[],bigint[]}");
}

// A batch is one round trip and one transaction: a failing statement skips
// the rest and undoes the ones before it, and the error names it.
TEST_F(ConnectionTest, BatchRunsAsOneTransactionInOneRoundTrip) {
  Connection conn = connect_plain();
  ASSERT_TRUE(conn.execute_script("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  const auto count = [&] {
    return *conn.fetch_one("SELECT count(*) AS n FROM t")->row().int64("n");
  };

  WireCounts before = conn.counts();
  const Statement good[] = {{"INSERT INTO t VALUES ($1)", {Param::text("a")}},
                            {"INSERT INTO t VALUES ($1)", {Param::text("b")}},
                            {"SELECT count(*) AS n FROM t", {}}};
  auto results = conn.execute_batch(good);
  ASSERT_TRUE(results) << results.error().error.message;
  EXPECT_EQ(*results->at(2).row().int64("n"), 2);
  EXPECT_EQ(conn.counts().round_trips - before.round_trips, 1u);
  EXPECT_EQ(conn.counts().commits - before.commits, 1u);

  before = conn.counts();
  const Statement bad[] = {{"INSERT INTO t VALUES ($1)", {Param::text("c")}},
                           {"INSERT INTO t VALUES ($1)", {Param::text("a")}},
                           {"INSERT INTO t VALUES ($1)", {Param::text("d")}}};
  auto failed = conn.execute_batch(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().statement, 1u);
  EXPECT_EQ(failed.error().error.sqlstate, "23505");
  EXPECT_EQ(conn.counts().round_trips - before.round_trips, 1u);
  EXPECT_EQ(conn.counts().commits, before.commits);
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(conn.is_usable());
}

// A batch with a deadline waits for the server's answer until then and no
// longer; the session, whose answer may still come, is not used again. One
// answered in time is as any other.
TEST_F(ConnectionTest, ABatchWithADeadlineGivesUpAtIt) {
  Connection conn = connect_plain();
  const Statement quick[] = {{"SELECT $1::INT AS n", {Param::int32(1)}}};
  auto answered = conn.execute_batch(quick, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(answered) << answered.error().error.message;
  EXPECT_EQ(*answered->front().row().int64("n"), 1);
  EXPECT_TRUE(conn.is_usable());

  const Statement slow[] = {{"SELECT pg_sleep(5)", {}}};
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  auto late = conn.execute_batch(slow, deadline);
  EXPECT_LE(std::chrono::steady_clock::now(), deadline + 2s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error.kind, PgError::Kind::Connection);
  EXPECT_EQ(late.error().error.message, "timed out while waiting for the server's answer");
  EXPECT_FALSE(conn.is_usable());
}

TEST(ConnectionFailure, NeverShowsThePassword) {
  // Nothing listens on port 1; the URL's password must not leak into the text.
  const std::string urls[] = {
      "postgresql://alice:Sup3rSecret@127.0.0.1:1/db?connect_timeout=5",
      "postgresql://alice:Sup3r%zzSecret@127.0.0.1:1/db",
      "host=127.0.0.1 port=1 user=alice password=Sup3rSecret dbname=db",
      "postgresql://alice:Sup3rSecret@127.0.0.1:notaport/db",
      // The client quotes a value it refuses; here that value is the password.
      "postgresql://alice:Sup3rSecret@127.0.0.1:1/db?sslmode=Sup3rSecret",
      // Forms the client cannot parse, or would misread, are refused first.
      "postgresql:/alice:Sup3rSecret@127.0.0.1:1/db",
      " postgresql://alice:Sup3rSecret@127.0.0.1:1/db",
      "POSTGRESQL://alice:Sup3rSecret@127.0.0.1:1/db",
      "postgresql://alice:Sup3r/Secret@127.0.0.1:1/db",
      "postgresql://alice:Sup3r@Secret@127.0.0.1:1/db",
      "postgresql://alice:Sup3r\0Secret@127.0.0.1:1/db"s,
  };
  for (const std::string& url : urls) {
    auto conn = Connection::open(url);
    ASSERT_FALSE(conn) << url;
    EXPECT_EQ(conn.error().kind, PgError::Kind::Connection);
    EXPECT_FALSE(conn.error().message.empty());
    EXPECT_EQ(conn.error().message.find("Sup3r"), std::string::npos) << conn.error().message;

    auto pool = Pool::open(url);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message.find("Sup3r"), std::string::npos) << pool.error().message;
  }
}

TEST_F(ConnectionTest, PoolShowsOnlyTheMaskedUrl) {
  const std::string with_password = testing::url_with_database(*testing::server_url(), database());
  // Trust login ignores the password, so this URL connects.
  const std::string url =
      "postgresql://postgres:Sup3rSecret@" + with_password.substr(with_password.find('@') + 1);
  auto pool = Pool::open(url);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ((*pool)->masked_url().find("Sup3rSecret"), std::string::npos);
  EXPECT_NE((*pool)->masked_url().find("postgres:***@"), std::string::npos);
}

// What a number names, by fstat: device and inode, or nothing.
std::optional<std::pair<dev_t, ino_t>> named_by(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Runs `child` in a forked child, which exits with what it returns; the
// child's exit code, or -1 when a signal ended it.
int in_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The client closes the socket of a session the server ended as a call
// finds the end, and the program's next file may take its number. A child
// forked then finds that file under the number, and what it writes through
// it arrives; dropping the session leaves the file alone too. Control: the
// live session's socket is replaced in a child.
TEST_F(ConnectionTest, ASessionTheServerEndedLeavesItsNumberToTheProgramsNextFile) {
  auto conn = std::make_unique<Connection>(connect_plain());
  const int number = PQsocket(conn->raw());
  const auto socket = named_by(number);
  ASSERT_TRUE(socket);
  EXPECT_EQ(in_child([&] { return named_by(number) != socket ? 0 : 2; }), 0);
  int file[2];
  ASSERT_EQ(::pipe2(file, O_CLOEXEC), 0);

  auto pid = conn->fetch_one("SELECT pg_backend_pid() AS pid");
  ASSERT_TRUE(pid) << pid.error().message;
  Connection killer = connect_plain();
  ASSERT_TRUE(killer.execute("SELECT pg_terminate_backend($1::INT, 10000)",
                             {Param::int64(*pid->row().int64("pid"))}));
  for (int i = 0; i < 3 && PQsocket(conn->raw()) >= 0; ++i) EXPECT_FALSE(conn->execute("SELECT 1"));
  ASSERT_EQ(PQsocket(conn->raw()), -1) << "the client keeps the ended session's socket";
  ASSERT_EQ(::dup3(file[1], number, O_CLOEXEC), number);
  const auto mine = named_by(number);

  const int child =
      in_child([&] { return named_by(number) == mine && ::write(number, "c", 1) == 1 ? 0 : 2; });
  EXPECT_EQ(child, 0);
  pollfd arrived{file[0], POLLIN, 0};
  char byte = 0;
  EXPECT_TRUE(::poll(&arrived, 1, 2000) == 1 && ::read(file[0], &byte, 1) == 1 && byte == 'c');
  conn.reset();
  EXPECT_EQ(named_by(number), mine);
  for (int fd : {file[0], file[1], number}) ::close(fd);
}

// Sessions opened on other threads while the program forks over and over:
// no child finds a copy of a session's socket, whatever step of opening it
// the fork came in (the client opens a socket, and may close it and open
// another, inside its own connection steps). A copy would keep the session
// open after its process died.
TEST_F(ConnectionTest, AForkDuringASessionsConnectionStepsCopiesNoSocketOfIt) {
  Connection reference = connect_plain();
  sockaddr_storage server{};
  socklen_t server_size = sizeof server;
  ASSERT_EQ(
      ::getpeername(PQsocket(reference.raw()), reinterpret_cast<sockaddr*>(&server), &server_size),
      0);
  // The sockets of this process that are connected to the server.
  const auto copies = [&] {
    int found = 0;
    for (int fd = 0; fd < 1024; ++fd) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
          size == server_size && std::memcmp(&peer, &server, size) == 0) {
        ++found;
      }
    }
    return found;
  };
  ASSERT_GE(copies(), 1);  // control: the reference session's own

  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 2; ++t) {
    openers.emplace_back([&] {
      while (!stop) {
        if (Connection::open(url())) ++opened;
      }
    });
  }
  int children_with_copies = 0;
  for (int i = 0; i < 200; ++i) {
    if (in_child([&] { return std::min(copies(), 100); }) != 0) ++children_with_copies;
  }
  stop = true;
  for (std::thread& t : openers) t.join();
  EXPECT_EQ(children_with_copies, 0);
  EXPECT_GT(opened.load(), 0);
}

}  // namespace
}  // namespace velmor::postgres
