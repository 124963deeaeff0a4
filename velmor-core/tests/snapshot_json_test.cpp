/*
 * Checks the JSON form of workflow snapshots from both the writer's side and the reader's side.
 * Fixed worked examples pin the writer's exact compact text and show that the reader accepts it in
 * both compact and pretty layouts. A table of snapshots covering every state, position and edge
 * value must read back equal and rewrite to identical text. Further tables show the looser inputs
 * the reader tolerates and the refusals it gives, each with its exact message and position.
 * Helpers build documents from shared head and state pieces, so each case varies only the member
 * under test.
 */
#include "velmor/core/snapshot_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace velmor::core {
namespace {

using Position = ExecutionPosition;
using State = WorkflowSnapshotState;

// Parses an RFC 3339 instant for fixtures. A bad literal records a non-fatal failure and yields a
// default DateTime, so the rest of the test still runs.
DateTime at(std::string_view rfc3339) {
  auto t = DateTime::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(DateTime());
}

// Bytes holding the text's characters, so bytes("5") is the single byte 53 that the documents show
// as [53].
Bytes bytes(std::string_view text) {
  return Bytes::copy_of(text);
}

// The writer's output as a std::string, for comparing with expected text and searching in it.
std::string text_of(const WorkflowSnapshot& s) {
  return std::string(s.to_json().view());
}

// Reads a document that must be accepted. On refusal it reports the document and the reader's
// message, then returns a default snapshot, so later equality checks fail instead of the test
// crashing.
WorkflowSnapshot read_ok(std::string_view document) {
  auto s = WorkflowSnapshot::from_json(document);
  EXPECT_TRUE(s.has_value()) << document << "\n -> " << (s ? "" : s.error());
  return s.value_or(WorkflowSnapshot{});
}

// Definition hash shared by the worked examples and the round-trip cases; this file only copies it
// through and never computes it.
constexpr std::string_view kHash =
    "5c0e9a47d2b8f31e6a7c4d09b5e2f8a1c36d7e904b2a5f1d8c6e3a0b9f7d2e41";

// Retry state after one recorded failure. Its policy allows at most 2 retries, starting at 1 s and
// doubling, with no max delay. It has no failed worker, and its next retry time carries
// microsecond digits.
TaskRetryState charge_retry() {
  return TaskRetryState{1, RetryPolicy{2, Duration{1, 0}, 2.0f, std::nullopt},
                        "ValueError: card declined", std::nullopt,
                        at("2026-01-01T10:00:04.500117Z")};
}

// The instance in progress at "charge" during its second attempt.
WorkflowSnapshot example_in_progress() {
  WorkflowSnapshot s;
  s.instance_id = "order-42";
  s.definition_hash = kHash;
  State::InProgress p;
  p.position = Position::AtTask{"charge"};
  // The bytes of "[1, 2]" are written as their six character codes, [91,49,44,32,50,93], not as
  // the JSON array they spell.
  p.completed_tasks["fetch"] = TaskResult{"fetch", bytes("[1, 2]")};
  p.last_completed_task_id = "fetch";
  s.state = p;
  s.created_at = 1767261600;
  s.updated_at = 1767261603;
  s.initial_input = bytes("5");
  // A 30 000 ms timeout whose deadline carries microsecond digits that the writer must keep.
  s.task_deadline = TaskDeadline{"charge", at("2026-01-01T10:00:34.512345Z"), 30000};
  s.task_retries["charge"] = charge_retry();
  return s;
}

// Expected compact output of example_in_progress. It has no whitespace, and the top-level members
// come in a fixed order: instance_id, definition_hash, state, created_at, updated_at, then the
// optional ones. Instants are UTC RFC 3339 strings, the multiplier keeps a decimal point, and
// unset optionals inside nested structs appear as null.
constexpr std::string_view kInProgressText =
    R"({"instance_id":"order-42","definition_hash":"5c0e9a47d2b8f31e6a7c4d09b5e2f8a1c36d7e904b2a5f1d8c6e3a0b9f7d2e41",)"
    R"("state":{"InProgress":{"position":{"AtTask":{"task_id":"charge"}},)"
    R"("completed_tasks":{"fetch":{"task_id":"fetch","output":[91,49,44,32,50,93]}},)"
    R"("last_completed_task_id":"fetch"}},"created_at":1767261600,"updated_at":1767261603,)"
    R"("initial_input":[53],"task_deadline":{"task_id":"charge",)"
    R"("deadline":"2026-01-01T10:00:34.512345Z","timeout_ms":30000},)"
    R"("task_retries":{"charge":{"attempts":1,"policy":{"max_retries":2,)"
    R"("initial_delay":{"secs":1,"nanos":0},"backoff_multiplier":2.0,"max_delay":null},)"
    R"("last_error":"ValueError: card declined","last_failed_worker":null,)"
    R"("next_retry_at":"2026-01-01T10:00:04.500117Z"}}})";

// The same document laid out for reading.
constexpr std::string_view kInProgressPretty = R"({
  "instance_id": "order-42",
  "definition_hash": "5c0e9a47d2b8f31e6a7c4d09b5e2f8a1c36d7e904b2a5f1d8c6e3a0b9f7d2e41",
  "state": {
    "InProgress": {
      "position": {"AtTask": {"task_id": "charge"}},
      "completed_tasks": {
        "fetch": {"task_id": "fetch", "output": [91, 49, 44, 32, 50, 93]}
      },
      "last_completed_task_id": "fetch"
    }
  },
  "created_at": 1767261600,
  "updated_at": 1767261603,
  "initial_input": [53],
  "task_deadline": {
    "task_id": "charge",
    "deadline": "2026-01-01T10:00:34.512345Z",
    "timeout_ms": 30000
  },
  "task_retries": {
    "charge": {
      "attempts": 1,
      "policy": {
        "max_retries": 2,
        "initial_delay": {"secs": 1, "nanos": 0},
        "backoff_multiplier": 2.0,
        "max_delay": null
      },
      "last_error": "ValueError: card declined",
      "last_failed_worker": null,
      "next_retry_at": "2026-01-01T10:00:04.500117Z"
    }
  }
}
)";

// Paused snapshot without a deadline or retries. Its fields are assigned out of their written
// order, so kPausedText shows the writer's own order: reason, paused_by, paused_at,
// completed_tasks, position, last_completed_task_id.
WorkflowSnapshot example_paused() {
  WorkflowSnapshot s;
  s.instance_id = "order-43";
  s.definition_hash = kHash;
  State::Paused p;
  // paused_by is left unset and is therefore written as null inside the state.
  p.reason = "maintenance";
  p.paused_at = at("2026-01-01T11:00:07.123456Z");
  p.completed_tasks["fetch"] = TaskResult{"fetch", bytes("[1, 2]")};
  p.position = Position::AtTask{"charge"};
  p.last_completed_task_id = "fetch";
  s.state = p;
  s.created_at = 1767265200;
  s.updated_at = 1767265207;
  s.initial_input = bytes("5");
  return s;
}

// Unlike kInProgressText, this ends after initial_input, because an absent task_deadline and an
// empty task_retries are not written at all.
constexpr std::string_view kPausedText =
    R"({"instance_id":"order-43","definition_hash":"5c0e9a47d2b8f31e6a7c4d09b5e2f8a1c36d7e904b2a5f1d8c6e3a0b9f7d2e41",)"
    R"("state":{"Paused":{"reason":"maintenance","paused_by":null,)"
    R"("paused_at":"2026-01-01T11:00:07.123456Z",)"
    R"("completed_tasks":{"fetch":{"task_id":"fetch","output":[91,49,44,32,50,93]}},)"
    R"("position":{"AtTask":{"task_id":"charge"}},"last_completed_task_id":"fetch"}},)"
    R"("created_at":1767265200,"updated_at":1767265207,"initial_input":[53]})";

// A fresh run as WorkflowSnapshot::with_initial_input makes it.
WorkflowSnapshot example_fresh() {
  // Only the identity, timestamps and input are set. The default state is what kFreshText shows:
  // InProgress at NotStarted with no completed tasks.
  WorkflowSnapshot s;
  s.instance_id = "order-42";
  s.definition_hash = "9f2c41";
  s.created_at = s.updated_at = 1736937000;
  s.initial_input = bytes("{}");
  return s;
}

// The unit position NotStarted is written as a bare string, while the other positions are
// one-member objects. The input "{}" becomes [123,125].
constexpr std::string_view kFreshText =
    R"({"instance_id":"order-42","definition_hash":"9f2c41","state":{"InProgress":)"
    R"({"position":"NotStarted","completed_tasks":{},"last_completed_task_id":null}},)"
    R"("created_at":1736937000,"updated_at":1736937000,"initial_input":[123,125]})";

// Byte-for-byte equality pins the writer's exact output, so any change to member order, spacing or
// number format fails here.
TEST(SnapshotJsonWriter, WritesTheWorkedExamplesByteForByte) {
  EXPECT_EQ(text_of(example_in_progress()), kInProgressText);
  EXPECT_EQ(text_of(example_paused()), kPausedText);
  EXPECT_EQ(text_of(example_fresh()), kFreshText);
}

// The compact and pretty texts of the same snapshot must read as equal, so the reader ignores
// whitespace between tokens.
TEST(SnapshotJsonReader, ReadsTheWorkedExamplesInEveryLayout) {
  EXPECT_EQ(read_ok(kInProgressText), example_in_progress());
  EXPECT_EQ(read_ok(kInProgressPretty), example_in_progress());
  EXPECT_EQ(read_ok(kPausedText), example_paused());
  EXPECT_EQ(read_ok(kFreshText), example_fresh());
}

// --- Round trips ------------------------------------------------------------

TaskResultMap some_results() {
  TaskResultMap m;
  m["a"] = TaskResult{"a", bytes("1")};
  // An empty output, and a key containing "||".
  m["b||c"] = TaskResult{"b||c", Bytes()};
  // This key holds UTF-8, a quote and a newline that needs escaping. Its task_id differs from the
  // key, so both must be kept separately, and the output holds a NUL and a 0xff byte.
  m["\xc3\xa9t\xc3\xa9 \"q\"\n"] = TaskResult{"other id", bytes(std::string("\0\xff", 2))};
  return m;
}

// Covers every position variant at least once, with each optional member both set and null. Fork
// maps appear both empty and filled, and instants come at nanosecond, millisecond, microsecond and
// whole-second precision.
std::vector<Position> every_position() {
  return {
      Position::NotStarted{},
      Position::AtTask{"t1"},
      Position::AtFork{"a||b", some_results(), at("2026-03-04T05:06:07.000000001Z")},
      Position::AtFork{"f", {}, at("1970-01-01T00:00:00Z")},
      Position::AtJoin{"join", some_results()},
      Position::AtDelay{"d", at("2026-01-01T10:00:00Z"), at("2026-01-01T11:00:00.250Z"), "next"},
      Position::AtDelay{"d", at("2026-01-01T10:00:00Z"), at("2026-01-01T11:00:00Z"), std::nullopt},
      Position::AtSignal{"s", "approved", at("2026-01-01T10:00:00.123456Z"), "n"},
      Position::AtSignal{"s", "approved", std::nullopt, std::nullopt},
  };
}

// Snapshots that must survive a write and a read unchanged. A created_at of 0 and an updated_at at
// the u64 maximum test both ends of the integer range.
std::vector<WorkflowSnapshot> round_trip_cases() {
  WorkflowSnapshot base;
  base.instance_id = "inst";
  base.definition_hash = kHash;
  base.created_at = 0;
  base.updated_at = std::numeric_limits<std::uint64_t>::max();

  std::vector<WorkflowSnapshot> cases;
  // Each position is tried in both states that carry one, InProgress and Paused.
  for (const auto& position : every_position()) {
    auto s = base;
    // last_completed_task_id "a" names a key present in some_results.
    s.state = State::InProgress{position, some_results(), "a"};
    cases.push_back(s);
    // A Paused state with a reason, an actor and a half-second instant, keeping the same position
    // and results.
    s.state = State::Paused{"why",          "who",    at("2026-01-01T11:00:07.5Z"),
                            some_results(), position, std::nullopt};
    cases.push_back(s);
  }
  // From here on s is reused, so a field set for one case carries into the cases that follow it.
  auto s = base;
  s.state = State::Completed{bytes("{\"done\": true}")};
  cases.push_back(s);
  s.state = State::Completed{Bytes()};
  // An empty but present input. It must come back present, unlike an unset one, which the writer
  // leaves out.
  s.initial_input = Bytes();
  cases.push_back(s);
  s.state = State::Failed{"Task 'x' timed out after 1.5s\twith \x01 and \x7f and /"};
  cases.push_back(s);
  // Instants with years before 0000 and after 9999 need a sign and extra digits. This first
  // Cancelled case leaves every optional member unset and its map empty.
  s.state = State::Cancelled{
      std::nullopt, std::nullopt, at("-0001-12-31T23:59:59.999Z"), {}, std::nullopt};
  cases.push_back(s);
  s.state = State::Cancelled{"r", "c", at("+10000-01-01T00:00:00Z"), some_results(), "t"};
  // The last case fills every member. It has a timeout of the u64 maximum, at most the u32 maximum
  // of retries, 999 999 999 nanos and a 1e-7 multiplier. It also has a max delay of the u64
  // maximum seconds plus 1 ns, an empty last_error and two retry states.
  s.task_deadline = TaskDeadline{"t", at("2026-01-01T10:00:00.000001Z"),
                                 std::numeric_limits<std::uint64_t>::max()};
  RetryPolicy policy{std::numeric_limits<std::uint32_t>::max(), Duration{5, 999'999'999}, 1e-7f,
                     Duration{std::numeric_limits<std::uint64_t>::max(), 1}};
  s.task_retries["t"] = TaskRetryState{7, policy, "", "worker-1", at("2026-01-01T10:00:00Z")};
  s.task_retries["u"] = charge_retry();
  cases.push_back(s);
  // The worked examples join the table, so they too must round trip.
  cases.push_back(example_in_progress());
  cases.push_back(example_paused());
  return cases;
}

// Reading back must give an equal snapshot, and writing that again must give the same text. So the
// written form is canonical and loses nothing for these cases.
TEST(SnapshotJson, EverySnapshotReadsBackEqualAndRewritesIdentically) {
  for (const auto& s : round_trip_cases()) {
    auto text = text_of(s);
    auto back = snapshot_from_json(text);
    ASSERT_TRUE(back.has_value()) << text << "\n -> " << back.error();
    EXPECT_EQ(*back, s) << text;
    EXPECT_EQ(text_of(*back), text);
  }
}

// The writer must print enough digits for any finite float to read back bit for bit, including
// -0.0, the smallest subnormal and both extremes.
TEST(SnapshotJson, EveryFiniteMultiplierReadsBackToTheSameFloat) {
  // A fixed seed keeps the random values the same on every run.
  std::mt19937 rng(12345);
  std::vector<float> values = {0.0f,
                               -0.0f,
                               1.0f,
                               1.5f,
                               0.1f,
                               1.1f,
                               2.0f,
                               1e-7f,
                               1e13f,
                               1.5e13f,
                               123456789.0f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::min(),
                               std::numeric_limits<float>::denorm_min(),
                               -std::numeric_limits<float>::max()};
  for (int i = 0; i < 4000; ++i) {
    // Any 32-bit pattern reinterpreted as a float. NaN and infinite patterns are skipped, because
    // the writer replaces those values.
    auto f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f)) values.push_back(f);
  }
  WorkflowSnapshot s = example_in_progress();
  for (float f : values) {
    // Only the multiplier changes between iterations; the rest of the example is reused.
    s.task_retries["charge"].policy.backoff_multiplier = f;
    auto back = snapshot_from_json(text_of(s));
    ASSERT_TRUE(back.has_value()) << back.error();
    float read = back->task_retries["charge"].policy.backoff_multiplier;
    // Comparing bits rather than using == tells 0.0 from -0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read), std::bit_cast<std::uint32_t>(f)) << text_of(s);
  }
}

// --- Writer details ---------------------------------------------------------

// The text written for one policy, cut out of the document.
std::string policy_text(const RetryPolicy& policy) {
  // The in-progress example has a single retry state, "charge", so the first "policy" member found
  // in the text is the one just set.
  auto s = example_in_progress();
  s.task_retries["charge"].policy = policy;
  auto text = text_of(s);
  // Nine is the length of "policy": including its quotes and colon. The cut ends where last_error,
  // the member written after the policy, begins.
  auto start = text.find("\"policy\":") + 9;
  return text.substr(start, text.find(",\"last_error\"") - start);
}

TEST(SnapshotJsonWriter, WritesMultipliersInTheirDocumentForm) {
  struct Case {
    float multiplier;
    std::string_view text;
  };
  // Whole numbers keep a ".0", and exponents carry an explicit sign with no padding. Each value
  // uses the fewest digits that read back to the same float: 123456789.0f is really 123456792, and
  // it is printed as 123456790.0.
  const Case cases[] = {
      {2.0f, "2.0"},
      {1.5f, "1.5"},
      {0.5f, "0.5"},
      {1.1f, "1.1"},
      {1e-7f, "1e-7"},
      {1.5e13f, "1.5e+13"},
      {1e13f, "1e+13"},
      {123456789.0f, "123456790.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      // Not finite: written as the value retries treat alike, so the
      // document stays readable.
      {std::numeric_limits<float>::infinity(), "3.4028235e+38"},
      {-std::numeric_limits<float>::infinity(), "-3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "0.0"},
  };
  for (const auto& c : cases) {
    // max_delay is set, so the cut text also shows a present Duration written as a secs and nanos
    // object.
    RetryPolicy p{3, Duration{0, 500'000'000}, c.multiplier, Duration{60, 0}};
    EXPECT_EQ(
        policy_text(p),
        R"({"max_retries":3,"initial_delay":{"secs":0,"nanos":500000000},"backoff_multiplier":)" +
            std::string(c.text) + R"(,"max_delay":{"secs":60,"nanos":0}})");
  }
}

// Infinity is written as the float maximum, so it reads back as that finite value rather than as
// infinity.
TEST(SnapshotJsonWriter, NonFiniteMultiplierStaysReadable) {
  auto s = example_in_progress();
  s.task_retries["charge"].policy.backoff_multiplier = std::numeric_limits<float>::infinity();
  auto back = snapshot_from_json(text_of(s));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->task_retries["charge"].policy.backoff_multiplier,
            std::numeric_limits<float>::max());
}

TEST(SnapshotJsonWriter, WritesInstantsAndStringsInTheirDocumentForm) {
  auto s = example_fresh();
  // Resetting the input leaves it out of the text entirely.
  s.initial_input.reset();
  s.state = State::Cancelled{"a\"b\\c\b\f\n\r\t\x01\x1f/\xc3\xa9\x7f",
                             std::nullopt,
                             at("2026-01-01T10:00:00Z"),
                             {},
                             std::nullopt};
  EXPECT_EQ(text_of(s),
            R"({"instance_id":"order-42","definition_hash":"9f2c41","state":{"Cancelled":)"
            R"({"reason":"a\"b\\c\b\f\n\r\t\u0001\u001f/)"
            "\xc3\xa9\x7f"
            R"(","cancelled_by":null,"cancelled_at":"2026-01-01T10:00:00Z","completed_tasks":{},)"
            R"("interrupted_at_task":null}},"created_at":1736937000,"updated_at":1736937000})");

  struct Case {
    std::string_view in, out;
  };
  // In these cases a whole second has no fraction, and fractions keep 3, 6 or 9 digits, with .25
  // padded to .250. An offset is converted to UTC, so 12:00 at +02:00 becomes 10:00Z.
  const Case instants[] = {
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z"},
      {"2026-01-01T10:00:00.25Z", "2026-01-01T10:00:00.250Z"},
      {"2026-01-01T10:00:00.123456Z", "2026-01-01T10:00:00.123456Z"},
      {"2026-01-01T10:00:00.000000001Z", "2026-01-01T10:00:00.000000001Z"},
      {"2026-01-01T12:00:00+02:00", "2026-01-01T10:00:00Z"},
  };
  for (const auto& c : instants) {
    s.state = State::Cancelled{std::nullopt, std::nullopt, at(c.in), {}, std::nullopt};
    // Only the cancelled_at member is checked, by searching the whole text.
    EXPECT_NE(text_of(s).find("\"cancelled_at\":\"" + std::string(c.out) + "\""), std::string::npos)
        << c.in;
  }
}

// Only top-level members are left out when absent or empty. An unset optional inside a position,
// here next_task_id, is still written as null.
TEST(SnapshotJsonWriter, LeavesOutOnlyTheEmptyTopLevelMembers) {
  auto s = example_fresh();
  s.initial_input.reset();
  s.state = State::InProgress{
      Position::AtDelay{"d", at("2026-01-01T10:00:00Z"), at("2026-01-01T10:00:01Z"), std::nullopt},
      {},
      std::nullopt};
  auto text = text_of(s);
  EXPECT_EQ(text.find("initial_input"), std::string::npos);
  EXPECT_EQ(text.find("task_deadline"), std::string::npos);
  EXPECT_EQ(text.find("task_retries"), std::string::npos);
  // The two closing braces show that next_task_id is the last member of AtDelay.
  EXPECT_NE(text.find(R"("next_task_id":null}})"), std::string::npos) << text;
  // Reading back restores the omitted members as absent and empty.
  auto back = read_ok(text);
  EXPECT_FALSE(back.initial_input.has_value());
  EXPECT_FALSE(back.task_deadline.has_value());
  EXPECT_TRUE(back.task_retries.empty());
}

// --- Accepted variants ------------------------------------------------------

constexpr std::string_view kHead = R"({"instance_id":"i","definition_hash":"h",)";
// kHead opens a document up to the state member. kHeadFailed adds a Failed state, so a case can
// supply its own timestamps after it.
constexpr std::string_view kFailedState = R"("state":{"Failed":{"error":"x"}})";
const std::string kHeadFailed = std::string(kHead) + std::string(kFailedState);

// Builds a complete document around a state, with created_at 1 and updated_at 2. rest is pasted
// before the closing brace, so it must begin with a comma.
std::string doc(std::string_view state, std::string_view rest = "") {
  return std::string(kHead) + R"("state":)" + std::string(state) +
         R"(,"created_at":1,"updated_at":2)" + std::string(rest) + "}";
}

// A document whose one retry state holds the given policy.
std::string doc_with_policy(std::string_view policy) {
  // Places the policy in a retry state for task "t" of a failed snapshot. Everything else in the
  // retry state is fixed, so only the policy varies.
  return doc(
      R"({"Failed":{"error":"x"}})",
      R"(,"task_retries":{"t":{"attempts":1,"policy":)" + std::string(policy) +
          R"(,"last_error":"e","last_failed_worker":null,"next_retry_at":"2026-01-01T10:00:00Z"}})");
}

// The snapshot that doc reads to when given a Failed "x" state and no extra members.
WorkflowSnapshot failed_snapshot() {
  WorkflowSnapshot s;
  s.instance_id = "i";
  s.definition_hash = "h";
  s.state = State::Failed{"x"};
  s.created_at = 1;
  s.updated_at = 2;
  return s;
}

TEST(SnapshotJsonReader, AcceptsTheLooserForms) {
  // Wraps a position in an InProgress state without last_completed_task_id, so each of these cases
  // also shows that this member may be missing.
  auto with_position = [](std::string_view position) {
    return doc(R"({"InProgress":{"position":)" + std::string(position) +
               R"(,"completed_tasks":{}}})");
  };
  auto position_of = [](const WorkflowSnapshot& s) {
    // std::get throws std::bad_variant_access if the document read to another state, which fails
    // the test.
    return std::get<State::InProgress>(s.state.value).position;
  };
  EXPECT_EQ(position_of(read_ok(with_position(R"("NotStarted")"))), Position{});
  // A unit variant is also accepted as a one-member object holding null.
  EXPECT_EQ(position_of(read_ok(with_position(R"({"NotStarted":null})"))), Position{});
  // A struct variant may be given as an array of its fields in order.
  EXPECT_EQ(position_of(read_ok(with_position(R"({"AtTask":["t"]})"))), Position::AtTask{"t"});
  // Fields come by name in any order, the unknown note is skipped, and the absent optional members
  // read as unset.
  EXPECT_EQ(position_of(read_ok(with_position(
                R"({"AtSignal":{"signal_name":"n","signal_id":"s","note":[{"x":1}]}})"))),
            (Position::AtSignal{"s", "n", std::nullopt, std::nullopt}));
  // Instants accept a space or a lowercase t as the separator, a trailing " utc", and offsets. Ten
  // fraction digits, 1234567899, are cut rather than rounded, giving 123456789 ns.
  EXPECT_EQ(
      position_of(read_ok(with_position(
          R"({"AtDelay":["d","2026-01-01 12:00:00+02:00","2026-01-01t10:00:00.1234567899 utc",null]})"))),
      (Position::AtDelay{"d", at("2026-01-01T10:00:00Z"), at("2026-01-01T10:00:00.123456789Z"),
                         std::nullopt}));

  // Members in any order, unknown members skipped at every level, null for
  // the optional top-level members.
  auto s = read_ok(
      R"({"updated_at":2,"extra":{"deep":[1,-2.5e3,"s",true,false,null,{}]},"created_at":1,)"
      R"("state":{"Failed":{"note":1,"error":"x"}},"definition_hash":"h","instance_id":"i",)"
      R"("initial_input":null,"task_deadline":null})");
  EXPECT_EQ(s, failed_snapshot());

  // The positional snapshot: six elements, or seven with a deadline.
  s = read_ok(R"(["i","h",{"Failed":["x"]},1,2,null])");
  // Six elements are enough: the null sixth element is the input, and the missing deadline and
  // retries read as unset and empty.
  EXPECT_EQ(s, failed_snapshot());
  // The seventh element is the deadline, itself positional as task_id, deadline, timeout_ms. An
  // input given as the string "ab" reads as the bytes of that text.
  s = read_ok(R"(["i","h",{"Failed":{"error":"x"}},1,2,"ab",["t","2026-01-01T10:00:00Z",5]])");
  EXPECT_EQ(s.initial_input, bytes("ab"));
  EXPECT_EQ(s.task_deadline, (TaskDeadline{"t", at("2026-01-01T10:00:00Z"), 5}));
  EXPECT_TRUE(s.task_retries.empty());

  // Byte buffers as strings, escapes resolved and not checked to be UTF-8.
  s = read_ok(doc(R"({"Completed":{"final_output":"a\u00e9\n\ud800\u0000"}})"));
  EXPECT_EQ(std::get<State::Completed>(s.state.value).final_output,
            bytes(std::string("a\xc3\xa9\n\xed\xa0\x80\0", 8)));
  s = read_ok(doc(R"({"Completed":{"final_output":"abc"}})"));
  EXPECT_EQ(std::get<State::Completed>(s.state.value).final_output, bytes("abc"));

  // A map key given twice keeps the later value.
  s = read_ok(doc(
      R"({"InProgress":{"position":"NotStarted","completed_tasks":{"a":{"task_id":"x","output":[1]},"a":{"task_id":"y","output":[2]}}}})"));
  // A task map may repeat a key, with the later entry winning, whereas a struct field given twice
  // is refused as a duplicate.
  EXPECT_EQ(std::get<State::InProgress>(s.state.value).completed_tasks.at("a"),
            (TaskResult{"y", bytes("\x02")}));
}

TEST(SnapshotJsonReader, ReadsPoliciesInTheirLooserForms) {
  struct Case {
    std::string_view policy;
    RetryPolicy expected;
  };
  // max_attempts stands for max_retries, and nanos of 1 500 000 000 carry into secs, giving 2 s
  // and 500 000 000 ns. An integer multiplier is taken as a float, arrays may leave off max_delay,
  // and named Duration fields come in any order. 1e39, beyond float range, reads as infinity.
  const Case cases[] = {
      {R"({"max_attempts":3,"initial_delay":{"secs":1,"nanos":1500000000},"backoff_multiplier":2})",
       RetryPolicy{3, Duration{2, 500'000'000}, 2.0f, std::nullopt}},
      {R"([4,[0,5],1e-7])", RetryPolicy{4, Duration{0, 5}, 1e-7f, std::nullopt}},
      {R"([4,[0,5],-0.5,{"nanos":1,"secs":2}])",
       RetryPolicy{4, Duration{0, 5}, -0.5f, Duration{2, 1}}},
      {R"({"backoff_multiplier":1e39,"max_retries":0,"initial_delay":[0,0],"max_delay":null})",
       RetryPolicy{0, Duration{}, std::numeric_limits<float>::infinity(), std::nullopt}},
  };
  for (const auto& c : cases) {
    auto s = read_ok(doc_with_policy(c.policy));
    EXPECT_EQ(s.task_retries["t"].policy, c.expected) << c.policy;
    // max_attempts is written back as max_retries.
    EXPECT_EQ(text_of(s).find("max_attempts"), std::string::npos);
  }
}

// --- Refusals ---------------------------------------------------------------

// A document with "|" marking where its failure is reported.
struct Refusal {
  // Full document text including one "|". The marker is removed before reading, and its offset
  // gives the expected line and column.
  std::string document;
  // Expected message without the " at line L column C" suffix that the reader appends.
  std::string_view message;
};

std::string deeply_nested(int levels) {
  // levels - 1 brackets inside the top-level object make levels nested containers in all. The
  // marker follows the last opening bracket, where a document nested too deeply is refused.
  auto brackets = static_cast<std::size_t>(levels - 1);
  return std::string(kHead) + R"("x":)" + std::string(brackets, '[') + "|" +
         std::string(brackets, ']') + "," + std::string(kFailedState) +
         R"(,"created_at":1,"updated_at":2})";
}

// Each refusal is checked in full, both message and position, and every document holds exactly one
// marker.
std::vector<Refusal> refusals() {
  // Integers are refused when negative, fractional, -0, past u64 (then reported as a float) or
  // written with a leading zero. Unit variants are refused where fields are needed, and a second
  // member in a variant object is refused at its comma. max_attempts after max_retries counts as a
  // duplicate max_retries, and Duration nanos that would carry secs past u64 are refused as
  // overflow. The positional snapshot takes at most 8 elements.
  return {
      // The document itself.
      {"|", "EOF while parsing a value"},
      {"  \n|", "EOF while parsing a value"},
      {R"({"instance_id":"a"}|)", "missing field `definition_hash`"},
      {"null|", "invalid type: null, expected struct WorkflowSnapshot"},
      {R"("x"|)", "invalid type: string \"x\", expected struct WorkflowSnapshot"},
      {doc(R"({"Failed":{"error":"x"}})") + " \n\tx|", "trailing characters"},
      {R"(["i","h",{"Failed":{"error":"x"}},1,2]|)",
       "invalid length 5, expected struct WorkflowSnapshot with 8 elements"},
      {R"(["i","h",{"Failed":{"error":"x"}},1,2,null,null,{},9|])", "trailing characters"},
      {R"({"instance_id":"a","instance_id"|:"b"})", "duplicate field `instance_id`"},
      {R"({"instance_id":"a" , "instance_id" |: "b"})", "duplicate field `instance_id`"},
      {std::string(kHead) + R"("updated_at":1}|)", "missing field `state`"},
      {doc(R"({"Failed":{"error":"x"}})", R"(,"task_retries":null|)"),
       "invalid type: null, expected a map"},
      {doc(R"({"Failed":{"error":"x"}})", R"(,"initial_input":true|)"),
       "invalid type: boolean `true`, expected byte array"},
      {kHeadFailed + R"(,"created_at":-1|,"updated_at":2})",
       "invalid value: integer `-1`, expected u64"},
      {kHeadFailed + R"(,"created_at":1.5|,"updated_at":2})",
       "invalid type: floating point `1.5`, expected u64"},
      {kHeadFailed + R"(,"created_at":-0|,"updated_at":2})",
       "invalid type: floating point `-0.0`, expected u64"},
      {kHeadFailed + R"(,"created_at":18446744073709551616|,"updated_at":2})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {kHeadFailed + R"(,"created_at":"1"|,"updated_at":2})",
       "invalid type: string \"1\", expected u64"},
      {kHeadFailed + R"(,"created_at":1e400|,"updated_at":2})", "number out of range"},
      {kHeadFailed + R"(,"created_at":01|,"updated_at":2})", "invalid number"},
      {R"({"instance_id":5|})", "invalid type: integer `5`, expected a string"},
      {"{\n  \"instance_id\": \"a\",\n  \"definition_hash\": |[1]\n}",
       "invalid type: sequence, expected a string"},

      // States and positions.
      {doc(R"({"Running"|:{}})"),
       "unknown variant `Running`, expected one of `InProgress`, `Completed`, `Failed`, "
       "`Cancelled`, `Paused`"},
      {doc(R"("Completed"|)"), "invalid type: unit variant, expected struct variant"},
      {R"(["i","h","Completed", |1,2,null])",
       "invalid type: unit variant, expected struct variant"},
      {doc(R"({"Failed":{"error":"x"}|,"Completed":{"final_output":[]}})"), "expected value"},
      {doc(R"(n|ull)"), "expected value"},
      {doc(R"([|])"), "expected value"},
      {doc(R"({1|:{}})"), "invalid type: integer `1`, expected variant identifier"},
      {doc(R"({"Failed":null|})"),
       "invalid type: null, expected struct variant WorkflowSnapshotState::Failed"},
      {doc(R"({"Failed":{}|})"), "missing field `error`"},
      {doc(R"({"Completed":[]|})"),
       "invalid length 0, expected struct variant WorkflowSnapshotState::Completed with 1 element"},
      {doc(R"({"Paused":[null,null,"2026-01-01T10:00:00Z",{}]|})"),
       "invalid length 4, expected struct variant WorkflowSnapshotState::Paused with 6 elements"},
      {doc(R"({"Cancelled":{"reason":null,"cancelled_at":"2026-01-01T10:00:00Z"}|})"),
       "missing field `completed_tasks`"},
      {doc(R"({"InProgress":{"position":{"Nowhere"|:{}},"completed_tasks":{}}})"),
       "unknown variant `Nowhere`, expected one of `NotStarted`, `AtTask`, `AtFork`, `AtJoin`, "
       "`AtDelay`, `AtSignal`"},
      {doc(R"({"InProgress":{"position":"AtTask"|,"completed_tasks":{}}})"),
       "invalid type: unit variant, expected struct variant"},
      {doc(R"({"InProgress":{"position":{"NotStarted":1|},"completed_tasks":{}}})"),
       "invalid type: integer `1`, expected unit"},
      {doc(R"({"InProgress":{"position":{"AtTask":"t"|},"completed_tasks":{}}})"),
       "invalid type: string \"t\", expected struct variant ExecutionPosition::AtTask"},
      {doc(R"({"InProgress":{"position":{"AtJoin":{"join_id":"j"}|},"completed_tasks":{}}})"),
       "missing field `completed_branches`"},
      {doc(R"({"InProgress":{"position":{"AtFork":["f",{}]|},"completed_tasks":{}}})"),
       "invalid length 2, expected struct variant ExecutionPosition::AtFork with 3 elements"},
      {doc(R"({"InProgress":{"position":{"AtSignal":["s","n",null]|},"completed_tasks":{}}})"),
       "invalid length 3, expected struct variant ExecutionPosition::AtSignal with 4 elements"},
      {doc(R"({"InProgress":{"position":{"AtDelay":{"delay_id":"d","entered_at":"2026-01-01T10:00:00Z"}|},"completed_tasks":{}}})"),
       "missing field `wake_at`"},
      {doc(R"({"InProgress":{"position":"NotStarted","completed_tasks":null|}})"),
       "invalid type: null, expected a map"},
      {doc(R"({"InProgress":{"position":"NotStarted"}|})"), "missing field `completed_tasks`"},
      {doc(R"({"InProgress":{"position":"NotStarted","completed_tasks":{"a":{"task_id":"a"}|}}})"),
       "missing field `output`"},
      {doc(R"({"InProgress":{"position":"NotStarted","completed_tasks":{"a":["a"]|}}})"),
       "invalid length 1, expected struct TaskResult with 2 elements"},

      // Values.
      {doc(R"({"Completed":{"final_output":[1,256|]}})"),
       "invalid value: integer `256`, expected u8"},
      {doc(R"({"Completed":{"final_output":[-1|]}})"), "invalid value: integer `-1`, expected u8"},
      {doc(R"({"Completed":{"final_output":[1.5|]}})"),
       "invalid type: floating point `1.5`, expected u8"},
      {doc(R"({"Completed":{"final_output":null|}})"), "invalid type: null, expected byte array"},
      {doc(R"({"Completed":{"final_output":|{}}})"), "invalid type: map, expected byte array"},
      {doc(R"({"Completed":{"final_output":[1,]|}})"), "trailing comma"},
      {doc(R"({"Completed":{"final_output":[1 2|]}})"), "expected `,` or `]`"},
      {doc(R"({"Failed":{"error":"a)"
           "\x01"
           R"(|"}})"),
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {doc(R"({"Failed":{"error":"a)"
           "\xc3\x28"
           R"("|}})"),
       "invalid unicode code point"},
      {doc(R"({"Failed":{"error":"\x|"}})"), "invalid escape"},
      {doc(R"({"Failed":{"error":"\u12G4|"}})"), "invalid escape"},
      {doc(R"({"Failed":{"error":"\ud800"|}})"), "unexpected end of hex escape"},
      {doc(R"({"Failed":{"error":"\ud800\n|"}})"), "unexpected end of hex escape"},
      {doc(R"({"Failed":{"error":"\ud800\u0041|"}})"), "lone leading surrogate in hex escape"},
      {doc(R"({"Failed":{"error":"\udc00|"}})"), "lone leading surrogate in hex escape"},
      {doc(R"({"Failed":{"error":"x"}})",
           R"(,"task_deadline":{"task_id":"t","deadline":"2026-01-01"|,"timeout_ms":1})"),
       "premature end of input"},
      {doc(R"({"Failed":{"error":"x"}})",
           R"(,"task_deadline":{"task_id":"t","deadline":"2026-01-01T10:00:00Zx"|,"timeout_ms":1})"),
       "trailing input"},
      {doc(R"({"Failed":{"error":"x"}})",
           R"(,"task_deadline":{"task_id":"t","deadline":"2026-13-01T10:00:00Z"|,"timeout_ms":1})"),
       "input is out of range"},
      {doc(R"({"Failed":{"error":"x"}})",
           R"(,"task_deadline":{"task_id":"t","deadline":1|,"timeout_ms":1})"),
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
      {doc(R"({"Failed":{"error":"x"}})",
           R"(,"task_deadline":{"task_id":"t","deadline":"2026-01-01T10:00:00Z","note":1}|)"),
       "missing field `timeout_ms`"},

      // Policies and durations.
      {doc_with_policy(
           R"({"max_retries":1,"max_attempts"|:2,"initial_delay":[0,0],"backoff_multiplier":1})"),
       "duplicate field `max_retries`"},
      {doc_with_policy(
           R"({"max_retries":4294967296|,"initial_delay":[0,0],"backoff_multiplier":1})"),
       "invalid value: integer `4294967296`, expected u32"},
      {doc_with_policy(R"({"max_retries":1,"initial_delay":[0,0],"backoff_multiplier":null|})"),
       "invalid type: null, expected f32"},
      {doc_with_policy(R"({"max_retries":1,"initial_delay":[0,0],"backoff_multiplier":"2"|})"),
       "invalid type: string \"2\", expected f32"},
      {doc_with_policy(R"({"max_retries":1,"initial_delay":[0,0]}|)"),
       "missing field `backoff_multiplier`"},
      {doc_with_policy(R"([1,[0,0]]|)"),
       "invalid length 2, expected struct RetryPolicy with 4 elements"},
      {doc_with_policy(R"([1,[0,0],1,null,2|])"), "trailing characters"},
      {doc_with_policy(R"({"max_retries":1,"initial_delay":{"secs":1}|,"backoff_multiplier":1})"),
       "missing field `nanos`"},
      {doc_with_policy(
           R"({"max_retries":1,"initial_delay":{"secs":1,"millis"|:2},"backoff_multiplier":1})"),
       "unknown field `millis`, expected `secs` or `nanos`"},
      {doc_with_policy(
           R"({"max_retries":1,"initial_delay":{"secs":1,"secs"|:2},"backoff_multiplier":1})"),
       "duplicate field `secs`"},
      {doc_with_policy(
           R"({"max_retries":1,"initial_delay":{"secs":18446744073709551615,"nanos":1000000000}|,"backoff_multiplier":1})"),
       "overflow deserializing Duration"},
      {doc_with_policy(R"({"max_retries":1,"initial_delay":[1]|,"backoff_multiplier":1})"),
       "invalid length 1, expected struct Duration"},
      {doc_with_policy(R"({"max_retries":1,"initial_delay":1|,"backoff_multiplier":1})"),
       "invalid type: integer `1`, expected struct Duration"},
      {doc_with_policy(
           R"({"max_retries":1,"initial_delay":[0,4294967296|],"backoff_multiplier":1})"),
       "invalid value: integer `4294967296`, expected u32"},

      // Malformed JSON.
      {"{|", "EOF while parsing an object"},
      {R"({"instance_id"|)", "EOF while parsing an object"},
      {R"({"instance_id":|)", "EOF while parsing a value"},
      {R"({"instance_id":"a|)", "EOF while parsing a string"},
      {R"({"instance_id" "|a"})", "expected `:`"},
      {R"({"instance_id":"a" "|b"})", "expected `,` or `}`"},
      {R"({"instance_id":"a",}|)", "trailing comma"},
      {R"({1|:2})", "key must be a string"},
      {"[|", "EOF while parsing a list"},
      {std::string(kHead) + R"("x":[1,]|)", "expected value"},
      {std::string(kHead) + R"("x":{"a":1 2|})", "expected `,` or `}`"},
      {std::string(kHead) + R"("x":{2|:1})", "key must be a string"},
      {std::string(kHead) + R"("x":tru}|)", "expected ident"},
      {std::string(kHead) + R"("x":"a|)"
                            "\x02"
                            R"(b"})",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string(kHead) + R"("x":1.}|)", "invalid number"},
      {std::string(kHead) + R"("x":-}|)", "invalid number"},
      {std::string(kHead) + R"("initial_input":nul1|})", "expected ident"},
      {deeply_nested(128), "recursion limit exceeded"},
  };
}

TEST(SnapshotJsonReader, RefusesWithTheExactMessageAndPosition) {
  for (const auto& r : refusals()) {
    // The marker must be present, and it is removed before reading.
    auto marker = r.document.find('|');
    ASSERT_NE(marker, std::string::npos) << r.document;
    std::string document = r.document;
    document.erase(marker, 1);
    // Lines start at 1, and the column counts the bytes before the marker since the last newline.
    // A marker at a line's start is column 0, and in {"instance_id":"a"}| it is column 19.
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < marker; ++i) {
      if (document[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    auto expected = std::string(r.message) + " at line " + std::to_string(line) + " column " +
                    std::to_string(marker - line_start);
    // The error string returned already ends with the position, so it is compared whole.
    auto result = snapshot_from_json(document);
    ASSERT_FALSE(result.has_value()) << document;
    EXPECT_EQ(result.error(), expected) << document;
  }
}

TEST(SnapshotJsonReader, NestingBelowTheLimitIsAccepted) {
  // 127 levels are read, the deep value being skipped as an unknown member, while 128 levels are
  // refused. So the nesting limit lies exactly between them, and skipped values count toward it.
  auto document = deeply_nested(127);
  document.erase(document.find('|'), 1);
  EXPECT_EQ(read_ok(document), failed_snapshot());
}

}  // namespace
}  // namespace velmor::core
