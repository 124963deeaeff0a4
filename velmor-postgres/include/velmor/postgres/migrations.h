#pragma once
// The store's schema migrations and the runner that applies them. Each
// migration is a fixed script with the SHA-384 checksum of its exact bytes;
// the ledger table _schema_migrations records which ones a database has.
// A run holds a database-wide advisory lock, so runners started at the same
// time on one database take turns.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmor/postgres/error.h"
#include "velmor/postgres/pool.h"

namespace velmor::postgres::migrations {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view script;
  // The 48-byte SHA-384 digest of `script`.
  std::string checksum() const;
};

// The embedded set, in ascending version: "initial", "observability",
// "workflow events", "claim holder prefixes".
std::span<const Migration> embedded();

// Applies the not yet recorded migrations of `set` (ascending versions), each
// in a transaction of its own, on one connection of `pool` held for the run.
// Refuses a ledger with an unsuccessful row, a recorded version not in `set`,
// or a recorded checksum that differs from the script's. The error text is the
// refusal or the client's message.
PgResult<void> run(Pool& pool, std::span<const Migration> set = embedded());

// The advisory-lock key for a database name: the first eight bytes of its
// SHA-256, the same in every process.
std::int64_t advisory_lock_key(std::string_view database_name);

}  // namespace velmor::postgres::migrations
