// Mutation fuzzer over the snapshot document reader.
//
// It starts from written documents (snapshots in every state and position,
// random snapshots, their laid-out and positional variants) and mutates them:
// bit flips, byte replacements and insertions with JSON-significant bytes,
// deletions, truncations, duplicated ranges, dictionary tokens and splices
// of two documents. Inputs that reach a new refusal text or are accepted join
// the corpus. For every input:
//  - the reader returns (a crash or memory fault is caught by the sanitizers
//    of the build it runs in, a leak by LeakSanitizer at exit);
//  - no single read takes longer than five seconds (a hang; an unoptimised
//    sanitizer build needs most of a second for the largest inputs, so a
//    tighter bound would fail on a busy machine);
//  - a refusal ends with " at line L column C" inside the input;
//  - an accepted snapshot is written, read back and written again to the
//    same text, and reads back equal when its multipliers are finite.
//
// The run is deterministic for a seed and stops after --iterations inputs or
// --seconds of wall time, whichever comes first.
//
// Usage: snapshot-json-fuzz [--seed N] [--iterations N] [--seconds S]

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/core/snapshot_json.h"

namespace {

using velmor::core::Bytes;
using velmor::core::DateTime;
using velmor::core::Duration;
using velmor::core::ExecutionPosition;
using velmor::core::RetryPolicy;
using velmor::core::TaskDeadline;
using velmor::core::TaskResult;
using velmor::core::TaskResultMap;
using velmor::core::TaskRetryState;
using velmor::core::WorkflowSnapshot;
using velmor::core::WorkflowSnapshotState;

using Rng = std::mt19937_64;

// An index in [0, n) taken as the generator's output modulo n; n == 0 gives 0 instead of a
// division by zero.
std::size_t below(Rng& rng, std::size_t n) {
  return n == 0 ? 0 : rng() % n;
}
// True with odds of one in one_in, e.g. chance(rng, 4) holds only when below returns 0 out of
// 0..3; one_in of 0 or 1 always gives true.
bool chance(Rng& rng, int one_in) {
  return below(rng, static_cast<std::size_t>(one_in)) == 0;
}

// --- Random snapshots ---------------------------------------------------------

std::string random_text(Rng& rng) {
  // The pieces mix plain words, characters a JSON writer must escape (quote, backslash, control
  // bytes), multi-byte non-ASCII sequences, and words that look like variant names or JSON syntax,
  // so both escaping and look-alike values get exercised.
  static const char* const kPieces[] = {"a",
                                        "task",
                                        "||",
                                        "\"",
                                        "\\",
                                        "\n",
                                        "\t",
                                        "\x01",
                                        "\x1f",
                                        "\x7f",
                                        "/",
                                        "\xc3\xa9",
                                        "\xe2\x82\xac",
                                        "\xf0\x9f\x98\x80",
                                        " ",
                                        "NotStarted",
                                        "AtTask",
                                        "{}",
                                        "[]",
                                        "0"};
  std::string s;
  // Zero to four pieces, so the empty text comes up about one time in five.
  auto n = below(rng, 5);
  for (std::size_t i = 0; i < n; ++i) s += kPieces[below(rng, std::size(kPieces))];
  return s;
}

std::optional<std::string> random_optional_text(Rng& rng) {
  // Absent one time in three; otherwise a text that may itself be empty, so absent and empty are
  // both produced.
  if (chance(rng, 3)) return std::nullopt;
  return random_text(rng);
}

Bytes random_bytes(Rng& rng) {
  std::string s;
  auto n = below(rng, 8);
  // Each byte is the low eight bits of a fresh draw, so NUL and every high byte can occur; zero to
  // seven bytes, and zero yields an empty Bytes.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng()));
  return Bytes(std::move(s));
}

DateTime random_instant(Rng& rng) {
  static const std::uint32_t kNanos[] = {0, 250'000'000, 123'456'000, 1, 999'999'999};
  // rng() % 8e9 spans 0..7,999,999,999; subtracting 1e9 gives seconds from -1,000,000,000 to
  // 6,999,999,999, so instants fall both before and after the epoch.
  auto secs = static_cast<std::int64_t>(rng() % 8'000'000'000ULL) - 1'000'000'000;
  if (chance(rng, 10)) return chance(rng, 2) ? DateTime::min() : DateTime::max();
  // Should from_unix give nothing for the drawn pair, the epoch is used instead.
  return DateTime::from_unix(secs, kNanos[below(rng, std::size(kNanos))]).value_or(DateTime());
}

Duration random_duration(Rng& rng) {
  // One duration in eight is the largest representable one, probing the writer and reader at the
  // top of unsigned 64-bit seconds.
  if (chance(rng, 8)) return Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  // Otherwise under 100,000 seconds, with nanos drawn below 1e9 to keep Duration's requirement.
  return Duration{rng() % 100'000, static_cast<std::uint32_t>(rng() % 1'000'000'000)};
}

TaskResultMap random_results(Rng& rng) {
  TaskResultMap m;
  auto n = below(rng, 4);
  for (std::size_t i = 0; i < n; ++i) {
    auto id = random_text(rng);
    // The stored task_id usually equals its key, but one time in four it is a separate text, so
    // key and field can disagree; a repeated id overwrites the earlier entry, so the map may hold
    // fewer than n results.
    m[id] = TaskResult{chance(rng, 4) ? random_text(rng) : id, random_bytes(rng)};
  }
  return m;
}

ExecutionPosition random_position(Rng& rng) {
  // Six kinds of position, one per case; the default case takes draw 5.
  switch (below(rng, 6)) {
    case 0:
      return ExecutionPosition::NotStarted{};
    case 1:
      return ExecutionPosition::AtTask{random_text(rng)};
    case 2:
      return ExecutionPosition::AtFork{random_text(rng), random_results(rng), random_instant(rng)};
    case 3:
      return ExecutionPosition::AtJoin{random_text(rng), random_results(rng)};
    case 4:
      return ExecutionPosition::AtDelay{random_text(rng), random_instant(rng), random_instant(rng),
                                        random_optional_text(rng)};
    default: {
      std::optional<DateTime> wake;
      if (chance(rng, 2)) wake = random_instant(rng);
      return ExecutionPosition::AtSignal{random_text(rng), random_text(rng), wake,
                                         random_optional_text(rng)};
    }
  }
}

// Half the time an edge value from the table (signed zeros, the smallest denormal, the largest
// float); otherwise 32 random bits read as a float, with NaN and infinities replaced by 3.0f so
// every multiplier built here is finite.
float random_multiplier(Rng& rng) {
  static const float kValues[] = {1.0f,
                                  2.0f,
                                  1.5f,
                                  0.5f,
                                  1.1f,
                                  0.0f,
                                  -0.0f,
                                  1e-7f,
                                  1.5e13f,
                                  std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::denorm_min()};
  if (chance(rng, 2)) return kValues[below(rng, std::size(kValues))];
  float f;
  auto bits = static_cast<std::uint32_t>(rng());
  // memcpy copies the bit pattern into the float without an aliasing cast.
  std::memcpy(&f, &bits, sizeof f);
  return std::isfinite(f) ? f : 3.0f;
}

WorkflowSnapshot random_snapshot(Rng& rng) {
  WorkflowSnapshot s;
  s.instance_id = random_text(rng);
  s.definition_hash = random_text(rng);
  // Five state kinds, the default case taking draw 4.
  switch (below(rng, 5)) {
    case 0:
      s.state = WorkflowSnapshotState::InProgress{random_position(rng), random_results(rng),
                                                  random_optional_text(rng)};
      break;
    case 1:
      s.state = WorkflowSnapshotState::Completed{random_bytes(rng)};
      break;
    case 2:
      s.state = WorkflowSnapshotState::Failed{random_text(rng)};
      break;
    case 3:
      s.state = WorkflowSnapshotState::Cancelled{random_optional_text(rng),
                                                 random_optional_text(rng), random_instant(rng),
                                                 random_results(rng), random_optional_text(rng)};
      break;
    default:
      s.state = WorkflowSnapshotState::Paused{random_optional_text(rng), random_optional_text(rng),
                                              random_instant(rng),       random_results(rng),
                                              random_position(rng),      random_optional_text(rng)};
  }
  // created_at is the largest 64-bit value one time in five; nothing keeps it below updated_at.
  s.created_at = chance(rng, 5) ? std::numeric_limits<std::uint64_t>::max() : rng() % 2'000'000'000;
  s.updated_at = rng() % 2'000'000'000;
  // initial_input is set three times in four and left unset otherwise.
  if (!chance(rng, 4)) s.initial_input = random_bytes(rng);
  if (chance(rng, 2)) {
    s.task_deadline = TaskDeadline{random_text(rng), random_instant(rng), rng()};
  }
  // Zero to two retry entries; a repeated key replaces the earlier entry.
  auto retries = below(rng, 3);
  for (std::size_t i = 0; i < retries; ++i) {
    std::optional<Duration> max_delay;
    if (chance(rng, 2)) max_delay = random_duration(rng);
    RetryPolicy policy{static_cast<std::uint32_t>(rng()), random_duration(rng),
                       random_multiplier(rng), max_delay};
    s.task_retries[random_text(rng)] =
        TaskRetryState{static_cast<std::uint32_t>(rng()), policy, random_text(rng),
                       random_optional_text(rng), random_instant(rng)};
  }
  return s;
}

// --- Seeds ----------------------------------------------------------------

std::string text_of(const WorkflowSnapshot& s) {
  // The writer's Bytes are copied into a std::string so texts can be compared, stored in the
  // corpus and mutated.
  return std::string(velmor::core::snapshot_to_json(s).view());
}

// The document with a space, a line feed or a tab after every structural byte
// outside strings.
std::string laid_out(std::string_view text, Rng& rng) {
  static const char kSpaces[] = {' ', '\n', '\t', '\r'};
  std::string out;
  bool in_string = false;
  // Requires well-formed writer output: inside a string a backslash copies the following byte too,
  // so an escaped quote such as \" does not end the string.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\') {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[' || c == ',' || c == ':') {
      // Whitespace goes only after opening brackets, commas and colons, never after closing
      // brackets, and string contents are never touched.
      out.push_back(kSpaces[below(rng, std::size(kSpaces))]);
    }
  }
  return out;
}

// The corpus is five handwritten documents, 60 written random snapshots and four deep-nesting
// documents, 69 in all; it draws from the same generator as the mutations, so the seed fixes
// everything that follows.
std::vector<std::string> seeds(Rng& rng) {
  // Handwritten documents: two object-form snapshots, a positional array form, one with members
  // reordered plus unknown members and odd values, and a Completed one with escapes in its output
  // string.
  std::vector<std::string> corpus = {
      R"({"instance_id":"order-42","definition_hash":"5c0e9a47d2b8f31e6a7c4d09b5e2f8a1c36d7e904b2a5f1d8c6e3a0b9f7d2e41","state":{"InProgress":{"position":{"AtTask":{"task_id":"charge"}},"completed_tasks":{"fetch":{"task_id":"fetch","output":[91,49,44,32,50,93]}},"last_completed_task_id":"fetch"}},"created_at":1767261600,"updated_at":1767261603,"initial_input":[53],"task_deadline":{"task_id":"charge","deadline":"2026-01-01T10:00:34.512345Z","timeout_ms":30000},"task_retries":{"charge":{"attempts":1,"policy":{"max_retries":2,"initial_delay":{"secs":1,"nanos":0},"backoff_multiplier":2.0,"max_delay":null},"last_error":"ValueError: card declined","last_failed_worker":null,"next_retry_at":"2026-01-01T10:00:04.500117Z"}}})",
      R"({"instance_id":"order-43","definition_hash":"h","state":{"Paused":{"reason":"maintenance","paused_by":null,"paused_at":"2026-01-01T11:00:07.123456Z","completed_tasks":{"fetch":{"task_id":"fetch","output":[91,49,44,32,50,93]}},"position":{"AtTask":{"task_id":"charge"}},"last_completed_task_id":"fetch"}},"created_at":1767265200,"updated_at":1767265207,"initial_input":[53]})",
      R"(["i","h",{"InProgress":[{"NotStarted":null},{},null]},1,2,"abc",["t","2026-01-01 12:00:00+02:00",5],{"t":[1,[4,[0,5],2,[1,1500000000]],"e",null,"2026-01-01t10:00:00.1234567891 utc"]}])",
      R"({"state":{"Cancelled":{"cancelled_at":"2026-01-01T10:00:00Z","completed_tasks":{}}},"x":{"y":[1,-2.5e-3,true,false,null,"\ud83d\ude00"]},"updated_at":2,"created_at":1,"definition_hash":"h","instance_id":"i","task_retries":{"t":{"attempts":1,"policy":{"max_attempts":3,"initial_delay":[1,2],"backoff_multiplier":1e39},"last_error":"e","next_retry_at":"2026-01-01T10:00:00Z"}}})",
      R"({"instance_id":"i","definition_hash":"h","state":{"Completed":{"final_output":"a\u00e9\ud800\n"}},"created_at":1,"updated_at":2})",
  };
  for (int i = 0; i < 60; ++i) {
    auto text = text_of(random_snapshot(rng));
    // i = 0, 3, ..., 57 gives 20 laid-out documents out of the 60.
    if (i % 3 == 0) text = laid_out(text, rng);
    corpus.push_back(std::move(text));
  }
  // Deep nesting inside an unknown member, below, at and far beyond the limit.
  for (std::size_t depth : {126u, 127u, 200u, 100000u}) {
    // At depth 100000 the document holds 200,000 brackets, which tests that the reader's depth
    // guard refuses it rather than recursing that deep.
    corpus.push_back(R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"instance_id":"i"})");
  }
  return corpus;
}

// --- Mutations --------------------------------------------------------------

const std::string_view kTokens[] = {"null",
                                    "true",
                                    "false",
                                    "0",
                                    "-0",
                                    "1.5",
                                    "1e400",
                                    "-1",
                                    "256",
                                    "4294967296",
                                    "18446744073709551615",
                                    "18446744073709551616",
                                    "\"NotStarted\"",
                                    "{\"NotStarted\":null}",
                                    "{\"AtTask\":",
                                    "\"AtTask\"",
                                    "\"Completed\"",
                                    "\"max_attempts\":",
                                    "\"max_retries\":",
                                    "\"secs\":",
                                    "\"nanos\":1000000000",
                                    "\\ud800",
                                    "\\udc00",
                                    "\\u0000",
                                    "\\x",
                                    "\"\"",
                                    "[]",
                                    "{}",
                                    "[[[[[[[[",
                                    "]]]]",
                                    ",",
                                    ":",
                                    "\"2026-01-01T10:00:00Z\"",
                                    "\"2026-02-30 25:00:00+02\"",
                                    "\"task_retries\":null",
                                    "\"initial_input\":null",
                                    "\xff",
                                    "\xc3",
                                    "\xed\xa0\x80"};

// Bytes that steer JSON lexing: structure, string and escape starts, number and exponent
// characters, letters that begin literals, date separators, whitespace, and NUL, control and
// non-ASCII bytes.
const char kInteresting[] = {'{',  '}',  '[',    ']',    '"',    ':',    ',',    '\\', 'n', 't',
                             'f',  'e',  'E',    '-',    '+',    '.',    '0',    '9',  'u', ' ',
                             '\n', '\t', '\x00', '\x1f', '\x7f', '\x80', '\xff', 'Z',  'T'};

// Takes s by value and applies one to four rounds; pos is drawn from [0, size], so insertions can
// also append at the end.
std::string mutate(std::string s, const std::vector<std::string>& corpus, Rng& rng) {
  auto rounds = 1 + below(rng, 4);
  for (std::size_t r = 0; r < rounds; ++r) {
    auto pos = below(rng, s.size() + 1);
    switch (below(rng, 9)) {
      case 0:
        // For edits that overwrite a byte, pos % size maps the end position back onto the string;
        // an empty string is left as it is.
        if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << below(rng, 8));
        break;
      case 1:
        if (!s.empty()) s[pos % s.size()] = kInteresting[below(rng, std::size(kInteresting))];
        break;
      case 2:
        s.insert(pos, 1, kInteresting[below(rng, std::size(kInteresting))]);
        break;
      case 3:
        // The erase count is clamped to the end of the string, so pos == size erases nothing.
        s.erase(pos, 1 + below(rng, 16));
        break;
      case 4:
        // Truncation at pos; pos == size keeps the whole string.
        s.resize(pos);
        break;
      case 5: {
        // len is at most size - pos, so the copied range stays in bounds; it is inserted at a
        // second, independent position. Example: s = "abc", pos 1, len 2, insert at 0 gives
        // "bcabc".
        auto len = below(rng, s.size() - pos + 1);
        s.insert(below(rng, s.size() + 1), s.substr(pos, len));
        break;
      }
      case 6:
        s.insert(pos, kTokens[below(rng, std::size(kTokens))]);
        break;
      case 7: {
        // A splice keeps s up to pos and appends the tail of a random corpus entry, possibly s's
        // own source; from == size appends nothing.
        const auto& other = corpus[below(rng, corpus.size())];
        auto from = below(rng, other.size() + 1);
        s = s.substr(0, pos) + other.substr(from);
        break;
      }
      default:
        if (!s.empty()) s[pos % s.size()] = static_cast<char>(rng());
    }
    // A cap of 1 MiB per round, so repeated duplication across rounds cannot grow an input without
    // bound.
    if (s.size() > 1 << 20) s.resize(1 << 20);
  }
  return s;
}

// --- Checks -------------------------------------------------------------------

bool has_non_finite_multiplier(const WorkflowSnapshot& s) {
  // Any non-finite multiplier excludes the snapshot from the equality check in check, because a
  // NaN never compares equal to itself.
  for (const auto& [id, state] : s.task_retries) {
    if (!std::isfinite(state.policy.backoff_multiplier)) return true;
  }
  return false;
}

// The refusal's text without its position, or nothing when the position
// part is malformed or lies outside the input.
std::optional<std::string> refusal_kind(const std::string& message, std::string_view input) {
  static constexpr std::string_view kAtLine = " at line ";
  // rfind takes the last " at line ", so the same phrase earlier in the message, for instance
  // inside quoted input, does not confuse the parse.
  auto at = message.rfind(kAtLine);
  if (at == std::string::npos) return std::nullopt;
  unsigned long long line = 0, column = 0;
  char tail = 0;
  // %c captures any character after the column digits and makes sscanf return 3, so exactly 2
  // means the message ends right after the column number.
  if (std::sscanf(message.c_str() + at, " at line %llu column %llu%c", &line, &column, &tail) !=
      2) {
    return std::nullopt;
  }
  // Lines are the number of line feeds plus one, e.g. "a\nb" has 2 lines; the column must not
  // exceed the input's total length.
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n';
  if (line < 1 || line > lines || column > input.size()) return std::nullopt;
  // Messages that quote input vary without end; keep their fixed part.
  auto kind = message.substr(0, at);
  // The cut is made at the first backquote, then at the first double quote in what remains, e.g.
  // "bad value `x` here" keeps "bad value ", so one kind covers every quoted value.
  for (std::string_view cut : {"`", "\""}) {
    auto p = kind.find(cut);
    if (p != std::string::npos) kind.resize(p);
  }
  return kind;
}

// Keeps at most 4000 input bytes; printable ASCII other than backslash stays as it is, and every
// other byte, backslash included, becomes \xNN (a line feed gives \x0a), so the printed form is
// unambiguous.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 4000)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  return out;
}

// Stops the run at the first failure with exit status 1, distinct from the usage error's status 2.
[[noreturn]] void fail(std::string_view what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "FUZZ FAILURE: %.*s\ninput: %s\ndetail: %s\n", static_cast<int>(what.size()),
               what.data(), printable(input).c_str(), printable(detail).c_str());
  std::exit(1);
}

// kind is left empty for accepted inputs and serves as the corpus novelty key for refusals.
struct Outcome {
  bool accepted = false;
  std::string kind;
};

Outcome check(const std::string& input) {
  using Clock = std::chrono::steady_clock;
  // Only the first read is timed; the round trip's reads are not.
  auto start = Clock::now();
  auto read = velmor::core::snapshot_from_json(input);
  if (Clock::now() - start > std::chrono::seconds(5))
    fail("read took over five seconds", input, "");
  if (!read) {
    auto kind = refusal_kind(read.error(), input);
    if (!kind) fail("refusal without a position inside the input", input, read.error());
    return {false, *kind};
  }
  // Round trip: the accepted snapshot is written, the text read again, and its second write must
  // match byte for byte; snapshot equality is checked only when every multiplier is finite.
  auto text = text_of(*read);
  auto again = velmor::core::snapshot_from_json(text);
  if (!again) fail("written document does not read back", input, again.error());
  if (text_of(*again) != text) fail("second write differs", input, text);
  if (!has_non_finite_multiplier(*read) && !(*again == *read)) {
    fail("read back snapshot differs", input, text);
  }
  return {true, {}};
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  std::uint64_t iterations = 2'000'000;
  double seconds = 30;
  // Flags are read as flag/value pairs; a final flag without a value is ignored because the loop
  // needs i + 1 < argc, and an unparsable number reads as 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--iterations") {
      iterations = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--seconds") {
      seconds = std::strtod(argv[i + 1], nullptr);
    } else {
      std::fprintf(stderr, "usage: %s [--seed N] [--iterations N] [--seconds S]\n", argv[0]);
      return 2;
    }
  }

  Rng rng(seed);
  auto corpus = seeds(rng);
  std::set<std::string> kinds;
  std::uint64_t accepted = 0, refused = 0, runs = 0;
  // Every seed is checked once before mutation; seeds count toward runs and iterations, and their
  // refusal kinds fill kinds so later mutants only count as novel against them.
  for (const auto& s : corpus) {
    auto outcome = check(s);
    ++runs;
    if (outcome.accepted)
      ++accepted;
    else
      kinds.insert(outcome.kind), ++refused;
  }

  // The wall-time budget starts after the seeds are checked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  constexpr std::size_t kCorpusLimit = 4000;
  for (; runs < iterations; ++runs) {
    // The clock is read only when runs is a multiple of 256, so a run may go up to 255 inputs past
    // the deadline.
    if (runs % 256 == 0 && std::chrono::steady_clock::now() >= deadline) break;
    auto input = mutate(corpus[below(rng, corpus.size())], corpus, rng);
    auto outcome = check(input);
    bool keep = false;
    if (outcome.accepted) {
      ++accepted;
      // One accepted input in eight is kept, while a refusal is kept only when its kind is new.
      keep = chance(rng, 8);
    } else {
      ++refused;
      keep = kinds.insert(outcome.kind).second;
    }
    // Only inputs under 64 KiB enter the corpus; past 4000 entries a random entry is overwritten,
    // so the corpus never exceeds kCorpusLimit.
    if (keep && input.size() < 1 << 16) {
      if (corpus.size() < kCorpusLimit) {
        corpus.push_back(std::move(input));
      } else {
        corpus[below(rng, corpus.size())] = std::move(input);
      }
    }
  }

  std::printf(
      "seed %llu: %llu inputs, %llu accepted, %llu refused, %zu refusal kinds, corpus %zu\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(runs),
      static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(refused),
      kinds.size(), corpus.size());
  // The set keeps refusal kinds sorted, so the listing is stable for a given seed.
  for (const auto& k : kinds) std::printf("  %s\n", printable(k).c_str());
  return 0;
}
